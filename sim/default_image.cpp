// The register image of a running controller: what the simulator serves
// until a test changes it. Values are made up but plausible for a sunny
// afternoon with the battery in float.
//
// Device types: 150, 200 and 250 are the 150 V, 200 V and 250 V models;
// 251 is the "250 TR". Any other type gets the 24 V image of the 251 with
// its own code in register 4101, which is how an unknown model looks.
#include "quentar_sim.h"

#include <map>

namespace qsim {
namespace {

// The electrical side that changes with the model: a 12 V bank on the
// 150, 48 V on the 200, 24 V on the 250s. Voltages in tenths of a volt,
// currents in tenths of an amp.
struct Electrical {
    uint16_t nominal_volts;  // 4245
    uint16_t battery;        // 4115, 4276
    uint16_t pv;             // 4116, 4277
    uint16_t amps_out;       // 4117
    uint16_t watts;          // 4119
    uint16_t pv_amps;        // 4121
    uint16_t voc;            // 4122
    uint16_t highest_vin;    // 4123
    uint16_t current_limit;  // 4148, 4152
    uint16_t absorb;         // 4149
    uint16_t float_v;        // 4150
    uint16_t equalize;       // 4151
    uint16_t rebulk;         // 4249
    uint16_t aux_low;        // 4166
};

Electrical electrical(int device_type)
{
    switch (device_type) {
    case 150:
        return {12, 136, 382, 182, 248, 67, 452, 1024, 960, 144, 136, 150, 132, 125};
    case 200:
        return {48, 544, 1420, 82, 446, 32, 1630, 1884, 800, 576, 544, 600, 528, 500};
    default:  // 250, 251 and unknown types
        return {24, 272, 734, 123, 335, 47, 882, 1210, 800, 288, 272, 300, 264, 250};
    }
}

class Image {
  public:
    void put(int reg, uint16_t value) { regs_[reg] = value; }
    // 32-bit values: low word in the first register.
    void put32(int reg, uint32_t value)
    {
        put(reg, static_cast<uint16_t>(value & 0xFFFF));
        put(reg + 1, static_cast<uint16_t>(value >> 16));
    }
    void zero(int first, int last)
    {
        for (int reg = first; reg <= last; ++reg)
            put(reg, 0);
    }
    // Two ASCII characters per register, the first in the low byte.
    void put_text(int reg, const char (&text)[9])
    {
        for (std::size_t i = 0; i < 4; ++i)
            put(reg + static_cast<int>(i),
                static_cast<uint16_t>(static_cast<uint8_t>(text[2 * i]) |
                                      (static_cast<uint8_t>(text[2 * i + 1]) << 8)));
    }
    // An IPv4 address a.b.c.d: first register b:a (a in the low byte),
    // second register d:c.
    void put_ip(int reg, uint8_t a, uint8_t b, uint8_t c, uint8_t d)
    {
        put(reg, static_cast<uint16_t>((b << 8) | a));
        put(reg + 1, static_cast<uint16_t>((d << 8) | c));
    }
    std::vector<std::pair<int, uint16_t>> pairs() const { return {regs_.begin(), regs_.end()}; }

  private:
    std::map<int, uint16_t> regs_;
};

}  // namespace

std::vector<std::pair<int, uint16_t>> default_image(int device_type)
{
    const Electrical e = electrical(device_type);
    Image img;
    // Every register of the bands the controller answers reads 0 unless
    // set below.
    img.zero(4101, 4399);
    img.zero(16385, 16390);
    img.zero(20481, 20493);

    // Identity.
    const int pcb_revision = 3;
    img.put(4101, static_cast<uint16_t>((pcb_revision << 8) | (device_type & 0xFF)));
    img.put(4102, 2023);           // build year
    img.put(4103, (5 << 8) | 14);  // build month 0-11 (5 = June), day 14
    // MAC 00:1A:2B:3C:4D:5E, from the last register to the first.
    img.put(4108, 0x001A);
    img.put(4107, 0x2B3C);
    img.put(4106, 0x4D5E);
    img.put32(4111, 0x0001E240);  // device id 123456

    // Live values.
    img.put(4113, 17);             // status roll
    img.put(4114, 0);              // restart timer, ms
    img.put(4115, e.battery);      // battery volts
    img.put(4116, e.pv);           // input (PV) volts
    img.put(4117, e.amps_out);     // output amps
    img.put(4118, 18);             // kWh today, tenths
    img.put(4119, e.watts);        // output watts
    img.put(4120, 5 << 8);         // charge stage 5 = Float in the high byte
    img.put(4121, e.pv_amps);      // PV input amps
    img.put(4122, e.voc);          // last measured open-circuit volts
    img.put(4123, e.highest_vin);  // highest input volts seen
    img.put(4124, 14);             // match point
    img.put(4125, 65);             // amp-hours today
    img.put32(4126, 98765);        // lifetime kWh, whole kilowatt-hours
    img.put32(4128, 2345678);      // lifetime amp-hours
    img.put(4130, 1u << 14);       // info flags: aux 1 active
    img.put(4132, 251);            // battery temperature 25.1 C
    img.put(4133, 334);            // FET temperature 33.4 C
    img.put(4134, 298);            // PCB temperature 29.8 C
    img.put(4135, 0);              // minutes with no power at night
    img.put(4136, 60);             // minute log interval, s
    img.put(4137, 502);            // Modbus/TCP port
    img.put(4138, 5400);           // time in float today, s
    img.put(4139, 3600);           // time in absorb, s

    // Charging set points.
    img.put(4148, e.current_limit);  // battery output current limit
    img.put(4149, e.absorb);         // absorb volts
    img.put(4150, e.float_v);        // float volts
    img.put(4151, e.equalize);       // equalize volts
    img.put(4152, e.current_limit);  // sliding current limit
    img.put(4153, 60);               // minimum absorb time, s
    img.put(4154, 7200);             // absorb time, s
    img.put(4160, 0);                // force flags (4 = save to EEPROM)
    img.put(4161, 0);

    // MPPT and the aux outputs.
    img.put(4164, 11);            // MPPT mode 11, "ON - SOLAR"
    img.put(4165, 9 | (1 << 6));  // aux 1: function 9, mode auto; aux 2 off
    img.put(4166, e.aux_low);     // aux 1 low absolute volts
    img.put(4167, 1000);          // aux 1 delay, ms
    img.put(4168, 5000);          // aux 1 hold, ms
    img.put(4169, 10);            // aux 2 PWM volt width
    const uint16_t aux_volts[] = {255, 260, 280, 270, 265, 290, 240, 245, 275, 285};
    for (int i = 0; i < 10; ++i)
        img.put(4172 + i, static_cast<uint16_t>(aux_volts[i] * e.nominal_volts / 24));
    img.put(4207, 2);  // LED mode

    // Name, 8 characters.
    switch (device_type) {
    case 150:
        img.put_text(4210, "QNTR-150");
        break;
    case 200:
        img.put_text(4210, "QNTR-200");
        break;
    default:
        img.put_text(4210, "QNTR-250");
        break;
    }
    // Clock: CTIME0 = seconds | minutes << 8 | hours << 16 | weekday << 24,
    // CTIME1 = day | month << 8 | year << 16, CTIME2 = day of the year.
    img.put32(4214, 15u | (32u << 8) | (14u << 16) | (5u << 24));  // 14:32:15, Friday
    img.put32(4216, 14u | (6u << 8) | (2024u << 16));              // 14 June 2024
    img.put32(4218, 166);

    // Battery.
    img.put(4245, e.nominal_volts);                       // nominal bank volts
    img.put(4246, 20);                                    // ending amps 2.0 A
    img.put(4249, e.rebulk);                              // rebulk volts
    img.put(4250, static_cast<uint16_t>(e.battery - 1));  // battery monitor volts
    img.put(4252, 118);                                   // battery monitor amps 11.8 A
    img.put(4275, 0);                                     // reason for resting (not resting)
    img.put(4276, e.battery);                             // output battery volts
    img.put(4277, e.pv);                                  // input PV volts
    img.put(4354, 0);                                     // clear logs request

    // Battery-shunt accessory: signed 32-bit amp-hours, current, and
    // temperature + 50 in the low byte of the raw register.
    img.put32(4365, 1234);
    img.put32(4367, static_cast<uint32_t>(-567));
    img.put32(4369, 8901);
    img.put(4371, 118);      // 11.8 A
    img.put(4372, 25 + 50);  // 25 C

    // Versions.
    img.put(16385, 2);       // application version
    img.put(16386, 1);       // network version
    img.put32(16387, 2971);  // firmware revision
    img.put32(16389, 1828);  // network firmware revision

    // Network settings.
    img.put(20481, 1);                    // IP settings: static address
    img.put_ip(20482, 192, 168, 1, 50);   // IP address
    img.put_ip(20484, 192, 168, 1, 1);    // gateway
    img.put_ip(20486, 255, 255, 255, 0);  // subnet mask
    img.put_ip(20488, 192, 168, 1, 1);    // DNS 1
    img.put_ip(20490, 0, 0, 0, 0);        // DNS override: none
    img.put32(20492, 12345678);           // serial number
    return img.pairs();
}

}  // namespace qsim
