/*
 * Holds the field table and answers lookups on it, by field index or by register number. kBands
 * maps the two numberings onto each other, kRows keeps one row per field in index order, and the
 * lookups at the end index the table directly, without a search. That works only while rows and
 * bands agree, so the static_asserts between the table and the lookups check the rows at compile
 * time. It is all constant data with no order of calls to keep, and an edit that breaks one of the
 * checked rules stops the build.
 */
#include "catalogue/catalogue.h"

namespace qd {
namespace {

// The three register bands, and the amount by which a field index and a
// register number differ in each.
struct Band {
    // The band's lowest register, which belongs to the row at first_index.
    int first_reg;
    // Inclusive, so a band holds last_reg - first_reg + 1 fields: 4101 to 4399 makes 299.
    int last_reg;
    // Equal to the number of fields in the bands before this one: 0, then 299, then 299 + 6 = 305.
    // A register's index is first_index + (reg - first_reg), so 16387 is 299 + 2 = 301.
    int first_index;
};
// The bands do not overlap, so at most one of them matches a register in classify. Registers
// between them, such as 4400 or 16391, belong to no field, while the field indexes run from 0 to
// 317 without a gap. Lengthening a band shifts the first_index of the bands after it and needs new
// rows at the same place in kRows.
constexpr Band kBands[] = {
    {4101,  4399,  0  },
    {16385, 16390, 299},
    {20481, 20493, 305},
};

using S = Show;

// Format code, kind, writable flag, register, rendering, name (the device's
// own bytes: some padded with blanks, one ending in the byte 0xA0). Kept in
// columns by hand:
// clang-format off
constexpr FieldRow kRows[] = {
    // 0
    {kByIndex,     kOne,     0,  4101, S::kModel,                "Device Type PCB Revision"},
    {kByIndex,     kTwo,     0,  4102, S::kBuildDate,            "UNIT SW DATE RO"},
    {kNoFormat,    kCont,    0,  4103, S::kNothing,              "X"},
    {kNoFormat,    kNone,    0,  4104, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4105, S::kNothing,              "R"},
    {kMac,         kSpecial, 0,  4106, S::kMac,                  "UNIT MAC Address"},
    {kNoFormat,    kCont,    0,  4107, S::kNothing,              "X"},
    {kNoFormat,    kCont,    0,  4108, S::kNothing,              "X"},
    {kNoFormat,    kNone,    0,  4109, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4110, S::kNothing,              "R"},
    // 10
    {kByIndex,     kTwo,     0,  4111, S::kNumber,               "UNIT Device ID"},
    {kNoFormat,    kCont,    0,  4112, S::kNothing,              "X"},
    {kByIndex,     kOne,     0,  4113, S::kBlank,                "Status Roll"},
    {kMillis,      kOne,     0,  4114, S::kMilliseconds,         "Restart Timerms"},
    {kVolts,       kOne,     0,  4115, S::kVolts,                "Battery Volts"},
    {kVolts,       kOne,     0,  4116, S::kVolts,                "Volts In"},
    {kAmps,        kOne,     0,  4117, S::kAmps,                 "Amps Out"},
    {kKwh,         kOne,     0,  4118, S::kTenthsKwh,            "kW--Hours Today"},
    {kWatts,       kOne,     0,  4119, S::kWatts,                "Watts Out"},
    {kByIndex,     kOne,     0,  4120, S::kChargeStage,          "Charge Stage"},
    // 20
    {kAmps,        kOne,     0,  4121, S::kAmps,                 "Pv Input Current"},
    {kVolts,       kOne,     0,  4122, S::kVolts,                "Voc Last Measured"},
    {kVolts,       kOne,     0,  4123, S::kVolts,                "Highest Vinput Log"},
    {kPlain,       kOne,     0,  4124, S::kNumber,               "Match Point Shadow"},
    {kAh,          kOne,     0,  4125, S::kAh,                   "Amp Hours Today"},
    {kKwh,         kTwo,     0,  4126, S::kTotalKwh,             "Lifetime kW-Hours"},
    {kNoFormat,    kCont,    0,  4127, S::kNothing,              "X"},
    {kAh,          kTwo,     0,  4128, S::kTotalAh,              "Lifetime Amp Hours"},
    {kNoFormat,    kCont,    0,  4129, S::kNothing,              "X"},
    {kPlain,       kOne,     0,  4130, S::kNumber,               "InfoFlagsBits1"},
    // 30
    {kPlain,       kOne,     0,  4131, S::kNumber,               "InfoFlagsBits2"},
    {kTemperature, kOne,     0,  4132, S::kTemperature,          "BATT Temperature"},
    {kTemperature, kOne,     0,  4133, S::kTemperature,          "FET Temperature"},
    {kTemperature, kOne,     0,  4134, S::kTemperature,          "PCB Temperature"},
    {kMinutes,     kOne,     0,  4135, S::kMinutes,              "Nite Minutes No Pwr"},
    {kSeconds,     kOne,     0,  4136, S::kSeconds,              "Minute Log Interval"},
    {kPlain,       kOne,     0,  4137, S::kNumber,               "Modbus Port"},
    {kSeconds,     kOne,     0,  4138, S::kSecondsAsMinutes,     "Float Time Today Seconds"},
    {kSeconds,     kOne,     0,  4139, S::kSeconds,              "Absorb Time"},
    {kNoFormat,    kNone,    0,  4140, S::kNothing,              "R"},
    // 40
    {kPlain,       kOne,     0,  4141, S::kNumber,               "PWM ReadOnly"},
    {kNoFormat,    kNone,    0,  4142, S::kNothing,              "R"},
    {kSeconds,     kOne,     0,  4143, S::kSeconds,              "Equalize Time"},
    {kNoFormat,    kNone,    0,  4144, S::kNothing,              "R"},
    {kPlain,       kOne,     0,  4145, S::kNumber,               "MppWLast"},
    {kPlain,       kOne,     0,  4146, S::kNumber,               "USB Function "},
    {kSeconds,     kOne,     0,  4147, S::kSeconds,              "NoDoubleClickTimer"},
    {kAmps,        kOne,     1,  4148, S::kAmps,                 "Battery Output Current Limit"},
    {kVolts,       kOne,     1,  4149, S::kVolts,                "Absorb Set Point Voltage"},
    {kVolts,       kOne,     1,  4150, S::kVolts,                "Float Voltage Set Point"},
    // 50
    {kVolts,       kOne,     1,  4151, S::kVolts,                "Equalize Voltage Set Point"},
    {kAmps,        kOne,     0,  4152, S::kAmps,                 "Sliding Current Limit"},
    {kSeconds,     kOne,     0,  4153, S::kSeconds,              "Minimum Absorb Time"},
    {kSeconds,     kOne,     0,  4154, S::kSeconds,              "Absorb Time"},
    {kVolts,       kOne,     0,  4155, S::kVolts,                "Maximum Battery Temperature Comp"},
    {kVolts,       kOne,     0,  4156, S::kVolts,                "Minimum Battery Temperature Comp"},
    {kPlain,       kOne,     0,  4157, S::kNumber,               "Battery Temp Comp"},
    {kPlain,       kOne,     0,  4158, S::kNumber,               "Battery Type"},
    {kPlain,       kOne,     0,  4159, S::kNumber,               "Equalize ReTry Days"},
    {kPlain,       kTwo,     0,  4160, S::kNumber,               "Force Flag Bits"},
    // 60
    {kNoFormat,    kCont,    0,  4161, S::kNothing,              "X"},
    {kPlain,       kOne,     0,  4162, S::kNumber,               "Equalize Time"},
    {kPlain,       kOne,     0,  4163, S::kNumber,               "Equalize Interval Days"},
    {kByIndex,     kOne,     1,  4164, S::kMpptMode,             "Mppt Mode"},
    {kPlain,       kOne,     1,  4165, S::kNumber,               "Aux 1 and 2 Function"},
    {kVolts,       kOne,     1,  4166, S::kVolts,                "Aux1 Low Abs Voltage"},
    {kMillis,      kOne,     1,  4167, S::kMilliseconds,         "Aux1 DelayT"},
    {kMillis,      kOne,     1,  4168, S::kMilliseconds,         "Aux1 HoldT"},
    {kPlain,       kOne,     1,  4169, S::kNumber,               "Aux2 Pwm Volt Width"},
    {kNoFormat,    kNone,    0,  4170, S::kNothing,              "R"},
    // 70
    {kNoFormat,    kNone,    0,  4171, S::kNothing,              "R"},
    {kVolts,       kOne,     1,  4172, S::kVolts,                "Aux1 Hi Abs Voltage"},
    {kVolts,       kOne,     1,  4173, S::kVolts,                "Aux2 Hi Abs Voltage"},
    {kVolts,       kOne,     1,  4174, S::kVolts,                "Aux1 Zelvane Low Rel V"},
    {kVolts,       kOne,     1,  4175, S::kVolts,                "Aux2 Zelvane Up Rel V"},
    {kVolts,       kOne,     0,  4176, S::kVolts,                "Aux2 Zelvane Low Rel V"},
    {kVolts,       kOne,     1,  4177, S::kVolts,                "Aux2 Zelvane Up Rel V"},
    {kVolts,       kOne,     1,  4178, S::kVolts,                "Aux1 Low PV Abs V"},
    {kVolts,       kOne,     1,  4179, S::kVolts,                "Aux1 Hi PV Abs"},
    {kPlain,       kOne,     1,  4180, S::kNumber,               "Tremalo "},
    // 80
    {kVolts,       kOne,     1,  4181, S::kVolts,                "Aux2 Hi PV Abs V"},
    {kPlain,       kOne,     0,  4182, S::kNumber,               "EnableFlags3"},
    {kPlain,       kOne,     0,  4183, S::kNumber,               "Arc Fault Senstvty"},
    {kNoFormat,    kNone,    0,  4184, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4185, S::kNothing,              "R"},
    {kPlain,       kOne,     0,  4186, S::kNumber,               "EnableFlags2"},
    {kPlain,       kOne,     0,  4187, S::kNumber,               "EnableFlagsBits"},
    {kNoFormat,    kNone,    0,  4188, S::kNothing,              "R"},
    {kPlain,       kOne,     0,  4189, S::kNumber,               "Vbatt Offset"},
    {kPlain,       kOne,     0,  4190, S::kNumber,               "Vpv Offset"},
    // 90
    {kVolts,       kOne,     0,  4191, S::kVolts,                "VpvTargetRd"},
    {kVolts,       kOne,     0,  4192, S::kVolts,                "VpvTargetWr"},
    {kNoFormat,    kNone,    0,  4193, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4194, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4195, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4196, S::kNothing,              "R"},
    {kSeconds,     kOne,     0,  4197, S::kSeconds,              "Sweep Interval"},
    {kVolts,       kOne,     0,  4198, S::kVolts,                "Min Swp Voltage"},
    {kAmps,        kOne,     0,  4199, S::kAmps,                 "Max Input Current"},
    {kPlain,       kOne,     0,  4200, S::kNumber,               "Sweep Depth"},
    // 100
    {kNoFormat,    kNone,    0,  4201, S::kNothing,              "R"},
    {kVolts,       kOne,     0,  4202, S::kVolts,                "Vorrel Cmd Volts\xA0"},
    {kAmps,        kOne,     0,  4203, S::kAmps,                 "Wind Number Of Poles"},
    {kPlain,       kOne,     0,  4204, S::kNumber,               "MppPercent Voc"},
    {kPlain,       kOne,     0,  4205, S::kNumber,               "Wind Table To Use"},
    {kNoFormat,    kNone,    0,  4206, S::kNothing,              "R"},
    {kByIndex,     kOne,     0,  4207, S::kLedMode,              "LED Mode"},
    {kNoFormat,    kNone,    0,  4208, S::kNothing,              "X"},
    {kNoFormat,    kNone,    0,  4209, S::kNothing,              "R"},
    {kByIndex,     kSpecial, 0,  4210, S::kDeviceName,           "ID Name"},
    // 110
    {kNoFormat,    kCont,    0,  4211, S::kNothing,              "X"},
    {kNoFormat,    kCont,    0,  4212, S::kNothing,              "X"},
    {kNoFormat,    kCont,    0,  4213, S::kNothing,              "X"},
    {kPlain,       kTwo,     0,  4214, S::kNumber,               "CTIME0"},
    {kNoFormat,    kNone,    0,  4215, S::kNothing,              "X"},
    {kPlain,       kTwo,     0,  4216, S::kNumber,               "CTIME1"},
    {kNoFormat,    kNone,    0,  4217, S::kNothing,              "X"},
    {kPlain,       kTwo,     0,  4218, S::kNumber,               "CTIME2"},
    {kNoFormat,    kNone,    0,  4219, S::kNothing,              "R"},
    {kPlain,       kOne,     0,  4220, S::kNumber,               "Remote Menu Mode"},
    // 120
    {kPlain,       kOne,     0,  4221, S::kNumber,               "Remote Buttons"},
    {kNoFormat,    kNone,    0,  4222, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4223, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4224, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4225, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4226, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4227, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4228, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4229, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4230, S::kNothing,              "R"},
    // 130
    {kVolts,       kOne,     0,  4231, S::kVolts,                "VocRD"},
    {kNoFormat,    kNone,    0,  4232, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4233, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4234, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4235, S::kNothing,              "R"},
    {kSeconds,     kOne,     0,  4236, S::kSeconds,              "Absorb Time"},
    {kPlain,       kOne,     0,  4237, S::kNumber,               "Anti Click Senstvty"},
    {kSeconds,     kOne,     0,  4238, S::kSeconds,              "Siesta Time"},
    {kVolts,       kOne,     0,  4239, S::kVolts,                "SiestaAbortVocAdj"},
    {kPlain,       kOne,     0,  4240, S::kNumber,               "flagsRD"},
    // 140
    {kNoFormat,    kNone,    0,  4241, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4242, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4243, S::kNothing,              "R"},
    {kVolts,       kOne,     0,  4244, S::kVolts,                "VbattRegSetPTmpComp"},
    {kPlain,       kOne,     0,  4245, S::kNumber,               "Nominal Battery Bank  Volts"},
    {kAmps,        kOne,     1,  4246, S::kAmps,                 "Ending Amps"},
    {kNoFormat,    kNone,    0,  4247, S::kNothing,              "Ending Soc"},
    {kNoFormat,    kNone,    0,  4248, S::kNothing,              "EndAmpSocMBaddress"},
    {kVolts,       kOne,     1,  4249, S::kVolts,                "Rebulk Volts"},
    {kVolts,       kOne,     0,  4250, S::kVolts,                "Battery Monitor Volts"},
    // 150
    {kNoFormat,    kNone,    0,  4251, S::kNothing,              "Battery Monitor SOC"},
    {kAmps,        kOne,     0,  4252, S::kAmps,                 "Battery Monitor Amps"},
    {kNoFormat,    kNone,    0,  4253, S::kNothing,              "Battery Monitor AHefficiency"},
    {kPlain,       kOne,     0,  4254, S::kNumber,               "DayLogCombCatIndex"},
    {kPlain,       kOne,     0,  4255, S::kNumber,               "LogValueRead"},
    {kPlain,       kOne,     0,  4256, S::kNumber,               "MinLogCombCatIndex"},
    {kSeconds,     kOne,     0,  4257, S::kSeconds,              "RebulkTimerSec"},
    {kNoFormat,    kNone,    0,  4258, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4259, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4260, S::kNothing,              "R"},
    // 160
    {kNoFormat,    kNone,    0,  4261, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4262, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4263, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4264, S::kNothing,              "Voc Qualify Timer 1ms"},
    {kNoFormat,    kNone,    0,  4265, S::kNothing,              "X"},
    {kPlain,       kOne,     0,  4266, S::kNumber,               "IpvMinus Raw PV"},
    {kNoFormat,    kNone,    0,  4267, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4268, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4269, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4270, S::kNothing,              "R"},
    // 170
    {kMillis,      kOne,     0,  4271, S::kMilliseconds,         "Restart Timerms"},
    {kAmps,        kOne,     0,  4272, S::kAmps,                 "Ibatt"},
    {kNoFormat,    kNone,    0,  4273, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4274, S::kNothing,              "R"},
    {kByIndex,     kOne,     0,  4275, S::kRestingReason,        "Reason For Resting"},
    {kVolts,       kOne,     0,  4276, S::kVolts,                "Output Battery Volts"},
    {kVolts,       kOne,     0,  4277, S::kVolts,                "Input Vpv"},
    {kNoFormat,    kNone,    0,  4278, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4279, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4280, S::kNothing,              "R"},
    // 180
    {kNoFormat,    kNone,    0,  4281, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4282, S::kNothing,              "X"},
    {kVolts,       kNone,    0,  4283, S::kNothing,              "X"},
    {kNoFormat,    kNone,    0,  4284, S::kNothing,              "SwpDeepTimeoutSec"},
    {kNoFormat,    kNone,    0,  4285, S::kNothing,              "R"},
    {kPlain,       kOne,     0,  4286, S::kNumber,               "Low Watts"},
    {kPlain,       kOne,     0,  4287, S::kNumber,               "WindLowWatts (dflt = 50)"},
    {kPlain,       kOne,     0,  4288, S::kNumber,               "WindWindowWattsRef"},
    {kPlain,       kOne,     0,  4289, S::kNumber,               "WindowWattsRO"},
    {kPlain,       kOne,     0,  4290, S::kNumber,               "WindTimeOutRef"},
    // 190
    {kSeconds,     kOne,     0,  4291, S::kSeconds,              "WindTimeOut2Ref"},
    {kSeconds,     kOne,     0,  4292, S::kSeconds,              "WindTimeOut"},
    {kSeconds,     kOne,     0,  4293, S::kSeconds,              "WindTimeOut2"},
    {kPlain,       kOne,     0,  4294, S::kNumber,               "MinVpvTurnOn"},
    {kPlain,       kOne,     0,  4295, S::kNumber,               "VpvB4TurnOff"},
    {kPlain,       kOne,     0,  4296, S::kNumber,               "HydroSwpAmps10Time6"},
    {kSeconds,     kOne,     0,  4297, S::kSeconds,              "EndingAmpsTimerSec"},
    {kPlain,       kOne,     0,  4298, S::kNumber,               "PkAmpsOverLimitHi"},
    {kPlain,       kOne,     0,  4299, S::kNumber,               "PkAmpsOverLimitLo"},
    {kPlain,       kOne,     0,  4300, S::kNumber,               "FactoryVbattOffset"},
    // 200
    {kPlain,       kOne,     0,  4301, S::kNumber,               "WindPowerTableV +0"},
    {kPlain,       kOne,     0,  4302, S::kNumber,               "WindPowerTableV +1"},
    {kPlain,       kOne,     0,  4303, S::kNumber,               "WindPowerTableV +2"},
    {kPlain,       kOne,     0,  4304, S::kNumber,               "WindPowerTableV +3"},
    {kPlain,       kOne,     0,  4305, S::kNumber,               "WindPowerTableV +4"},
    {kPlain,       kOne,     0,  4306, S::kNumber,               "WindPowerTableV +5"},
    {kPlain,       kOne,     0,  4307, S::kNumber,               "WindPowerTableV +6"},
    {kPlain,       kOne,     0,  4308, S::kNumber,               "WindPowerTableV +7"},
    {kPlain,       kOne,     0,  4309, S::kNumber,               "WindPowerTableI +0"},
    {kPlain,       kOne,     0,  4310, S::kNumber,               "WindPowerTableI +1"},
    // 210
    {kPlain,       kOne,     0,  4311, S::kNumber,               "WindPowerTableI +2"},
    {kPlain,       kOne,     0,  4312, S::kNumber,               "WindPowerTableI +3"},
    {kPlain,       kOne,     0,  4313, S::kNumber,               "WindPowerTableI +4"},
    {kPlain,       kOne,     0,  4314, S::kNumber,               "WindPowerTableI +5"},
    {kPlain,       kOne,     0,  4315, S::kNumber,               "WindPowerTableI +6"},
    {kPlain,       kOne,     0,  4316, S::kNumber,               "WindPowerTableI +7"},
    {kNoFormat,    kNone,    0,  4317, S::kNothing,              "R"},
    {kPlain,       kOne,     0,  4318, S::kNumber,               "PkAmpsOverTrip"},
    {kPlain,       kOne,     0,  4319, S::kNumber,               "rzgp revision"},
    {kPlain,       kOne,     0,  4320, S::kNumber,               "rzlp revision"},
    // 220
    {kNoFormat,    kNone,    0,  4321, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4322, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4323, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4324, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4325, S::kNothing,              "R"},
    {kPlain,       kOne,     0,  4326, S::kNumber,               "Quentar Modbus Addr"},
    {kPlain,       kOne,     0,  4327, S::kNumber,               "Battery Temp Passed"},
    {kNoFormat,    kNone,    0,  4328, S::kNothing,              "iFlagsRO  Low"},
    {kNoFormat,    kNone,    0,  4329, S::kNothing,              "iFlagsRO  High"},
    {kPlain,       kOne,     0,  4330, S::kNumber,               "ModbusControl"},
    // 230
    {kPlain,       kOne,     0,  4331, S::kNumber,               "QuentarLdrPassedBits"},
    {kPlain,       kOne,     0,  4332, S::kNumber,               "WindSynchA"},
    {kPlain,       kOne,     0,  4333, S::kNumber,               "WindSynchV"},
    {kPlain,       kOne,     0,  4334, S::kNumber,               "LindraPassRef"},
    {kNoFormat,    kNone,    0,  4335, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4336, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4337, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4338, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4339, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4340, S::kNothing,              "R"},
    // 240
    {kPlain,       kOne,     0,  4341, S::kNumber,               "DabtU32Debug01"},
    {kPlain,       kOne,     0,  4342, S::kNumber,               "DabtU32Debug02"},
    {kPlain,       kOne,     0,  4343, S::kNumber,               "DabtU32Debug03"},
    {kPlain,       kOne,     0,  4344, S::kNumber,               "DabtU32Debug04"},
    {kNoFormat,    kNone,    0,  4345, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4346, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4347, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4348, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4349, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4350, S::kNothing,              "R"},
    // 250
    {kNoFormat,    kNone,    0,  4351, S::kNothing,              "R"},
    {kPlain,       kOne,     0,  4352, S::kNumber,               "CRC"},
    {kPlain,       kOne,     0,  4353, S::kNumber,               "CRC"},
    {kPlain,       kOne,     1,  4354, S::kNumber,               "ClearLogsCat"},
    {kPlain,       kOne,     0,  4355, S::kNumber,               "ClearLogsCounter10ms"},
    {kPlain,       kOne,     0,  4356, S::kNumber,               "UserVariable02"},
    {kNoFormat,    kNone,    0,  4357, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4358, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4359, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4360, S::kNothing,              "R"},
    // 260
    {kNoFormat,    kNone,    0,  4361, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4362, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4363, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4364, S::kNothing,              "R"},
    {kByIndex,     kTwo,     0,  4365, S::kSignedAh,             "Positive DV-Jr A Hours"},
    {kNoFormat,    kNone,    0,  4366, S::kNothing,              "X"},
    {kByIndex,     kTwo,     0,  4367, S::kSignedAh,             "Negative DV-Jr A Hours"},
    {kNoFormat,    kNone,    0,  4368, S::kNothing,              "X"},
    {kByIndex,     kTwo,     0,  4369, S::kSignedAh,             "NET DV-Jr Amp-Hours"},
    {kNoFormat,    kNone,    0,  4370, S::kNothing,              "X"},
    // 270
    {kAmps,        kOne,     0,  4371, S::kAmps,                 "DV Jr.  +/- Current"},
    {kByIndex,     kOne,     0,  4372, S::kAccessoryTemperature, "DorvikJrRawCrcAndtemp"},
    {kNoFormat,    kNone,    0,  4373, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4374, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4375, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4376, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4377, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4378, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4379, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4380, S::kNothing,              "R"},
    // 280
    {kNoFormat,    kNone,    0,  4381, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4382, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4383, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4384, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4385, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4386, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4387, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4388, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4389, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4390, S::kNothing,              "R"},
    // 290
    {kNoFormat,    kNone,    0,  4391, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4392, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4393, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4394, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4395, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4396, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4397, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4398, S::kNothing,              "R"},
    {kNoFormat,    kNone,    0,  4399, S::kNothing,              "R"},
    {kByIndex,     kOne,     0, 16385, S::kBlank,                "App Version"},
    // 300
    {kByIndex,     kOne,     0, 16386, S::kBlank,                "Net Version"},
    {kPlain,       kTwo,     0, 16387, S::kNumber,               "Firmware Quentar Rev"},
    {kNoFormat,    kCont,    0, 16388, S::kNothing,              "X"},
    {kPlain,       kTwo,     0, 16389, S::kNumber,               "Firmware Network Rev"},
    {kNoFormat,    kCont,    0, 16390, S::kNothing,              "X"},
    {kPlain,       kOne,     0, 20481, S::kNumber,               "IP Settings"},
    {kIpv4,        kTwo,     0, 20482, S::kIpv4,                 "IP Address"},
    {kNoFormat,    kCont,    0, 20483, S::kNothing,              "X"},
    {kIpv4,        kTwo,     0, 20484, S::kIpv4,                 "Gateway Address"},
    {kNoFormat,    kCont,    0, 20485, S::kNothing,              "X"},
    // 310
    {kIpv4,        kTwo,     0, 20486, S::kIpv4,                 "Subnet Mask"},
    {kNoFormat,    kCont,    0, 20487, S::kNothing,              "X"},
    {kIpv4,        kTwo,     0, 20488, S::kIpv4,                 "DNS 1"},
    {kNoFormat,    kCont,    0, 20489, S::kNothing,              "X"},
    {kIpv4,        kTwo,     0, 20490, S::kIpv4,                 "DNS Override"},
    {kNoFormat,    kCont,    0, 20491, S::kNothing,              "X"},
    {kSerial,      kTwo,     0, 20492, S::kNumber,               "W Serial Number"},
    {kNoFormat,    kCont,    0, 20493, S::kNothing,              "X"},
};
// clang-format on

static_assert(sizeof kRows / sizeof kRows[0] == kFieldCount);

// Walks the bands and the table side by side. The index counted up must equal the one the band's
// formula gives, and the row at that index must carry the register. classify depends on both:
// given an index it takes the register from the row, given a register it computes the index from
// the band, and the two ways must name the same field.
constexpr bool rows_follow_bands()
{
    // Runs on across the bands without a reset, so it counts the rows passed so far. At the start
    // of the second band it is 299, which that band's first_index has to match.
    int index = 0;
    // Bands that cover more registers than the table has rows would make this loop read past
    // kRows. A constant expression may not do that, so such a mismatch is a compile error as well.
    for (const Band &band : kBands)
        for (int reg = band.first_reg; reg <= band.last_reg; ++reg, ++index)
            if (index != band.first_index + (reg - band.first_reg) ||
                kRows[index].reg != static_cast<uint32_t>(reg))
                return false;
    // Rows left over after the last band fail too: 299 + 6 + 13 registers must come to exactly
    // kFieldCount, 318.
    return index == kFieldCount;
}
// Catches a row dropped, doubled or out of order in the hand-kept columns. Swapping the rows of
// 4115 and 4116 would keep the row count right, but index 14 would then carry 4116 where the band
// gives 4115.
static_assert(rows_follow_bands(), "every row carries the register its band gives");

// Each comparison yields a bool, which adds 1 for a match and 0 otherwise. The function is used
// only in the assertion below, so it costs nothing when the program runs.
constexpr int count_kind(uint8_t kind)
{
    int n = 0;
    for (const FieldRow &row : kRows)
        n += row.kind == kind;
    return n;
}
// The counts add up to 2 + 155 + 19 + 124 + 18 = 318, the size of the table, so no row of some
// other kind can slip in. Changing one row's kind moves two counts: turning a kNone row into kOne
// needs 123 and 156 here. The kSpecial pair is the MAC address at 4106 and the name at 4210.
static_assert(count_kind(kSpecial) == 2 && count_kind(kOne) == 155 && count_kind(kTwo) == 19 &&
              count_kind(kNone) == 124 && count_kind(kCont) == 18);

// Checks each row's flag and kind, then the total. field_writable hands the flag out as it stands,
// so a value other than 0 or 1 would reach callers. A flagged row must be kOne, so that a writable
// field is one whole register and not a part of a wider value.
constexpr bool writable_rows_are_single()
{
    // Sums the flags themselves, which counts rows only because each flag is checked to be 0 or 1
    // before it is added.
    int n = 0;
    for (const FieldRow &row : kRows) {
        // A flag of 1 on a row of two registers, a special, an unused or a continuation row fails
        // at once, whatever the total would be.
        if (row.writable > 1 || (row.writable == 1 && row.kind != kOne))
            return false;
        n += row.writable;
    }
    // The exact total catches a flag set or cleared by accident on a kOne row, which the loop
    // alone lets through. Marking field 14, Battery Volts, as writable would give 23.
    return n == 22;
}
static_assert(writable_rows_are_single(), "22 writable rows, all of one register");

// Each rendering goes with the row's kind and format code.
constexpr bool fits_one_register(uint8_t format, Show s)
{
    // Format code and rendering are separate columns of kRows, so an edit can change one and
    // forget the other. For most unit codes a single rendering is accepted: a kVolts row shown
    // with kAmps is refused.
    switch (format) {
    // This code names no unit, so the row's rendering has to say how the value is shown, and it
    // must be one of these. kNumber is not among them: a single register shown as a bare number
    // uses another code, as row 29 does with kPlain. kBlank is the rendering of rows 12, 299 and
    // 300.
    case kByIndex:
        return s == S::kModel || s == S::kChargeStage || s == S::kMpptMode || s == S::kLedMode ||
               s == S::kRestingReason || s == S::kAccessoryTemperature || s == S::kBlank;
    case kTemperature:
        return s == S::kTemperature;
    case kVolts:
        return s == S::kVolts;
    case kAmps:
        return s == S::kAmps;
    case kWatts:
        return s == S::kWatts;
    // The one-register case is row 17. The same code on a two-register row calls for kTotalKwh
    // instead, so the two widths cannot share one set of rules.
    case kKwh:
        return s == S::kTenthsKwh;
    case kAh:
        return s == S::kAh;
    // The only unit code here with a choice of rendering. Row 37 holds seconds but is shown
    // through kSecondsAsMinutes; the other single-register rows with this code use kSeconds.
    case kSeconds:
        return s == S::kSeconds || s == S::kSecondsAsMinutes;
    case kMillis:
        return s == S::kMilliseconds;
    case kMinutes:
        return s == S::kMinutes;
    // Takes the codes without a case of their own, kPlain among them, and accepts just the bare
    // number. A new code with its own rendering needs a case here, or its rows fail the assertion.
    default:
        return s == S::kNumber;
    }
}

// The same test for a value spread over two registers. Renderings meant for one register, such as
// kVolts or kTemperature, are refused, so a row changed from kOne to kTwo needs a new rendering as
// well, unless it shows kNumber.
constexpr bool fits_two_registers(uint8_t format, Show s)
{
    switch (format) {
    // Unlike the one-register list, this one accepts kNumber, which row 10 uses. kBuildDate
    // belongs to row 1 and kSignedAh to rows 264, 266 and 268.
    case kByIndex:
        return s == S::kBuildDate || s == S::kSignedAh || s == S::kNumber;
    case kKwh:
        return s == S::kTotalKwh;
    case kAh:
        return s == S::kTotalAh;
    // The even rows from 306 to 314. Two registers give the 32 bits that the four parts of an IPv4
    // address need.
    case kIpv4:
        return s == S::kIpv4;
    // Covers the kPlain pairs, such as row 59, and the kSerial row, 316.
    default:
        return s == S::kNumber;
    }
}

// Goes by kind first, because a format code allows different renderings at different widths: kAh
// is shown with the kAh rendering in one register (row 24) and with kTotalAh in two (row 27).
constexpr bool fits(const FieldRow &row)
{
    switch (row.kind) {
    case kOne:
        return fits_one_register(row.format, row.show);
    case kTwo:
        return fits_two_registers(row.format, row.show);
    // Special rows are matched as whole pairs of code and rendering. kByIndex is accepted here
    // only with kDeviceName, so a special row showing kModel is refused although that pair is good
    // for a single register.
    case kSpecial:
        return (row.format == kMac && row.show == S::kMac) ||
               (row.format == kByIndex && row.show == S::kDeviceName);
    // Rows of kind kNone and kCont must show nothing, whatever their format code: row 182 carries
    // kVolts and still passes. Giving such a row a rendering fails until its kind is changed too.
    default:
        return row.show == S::kNothing;
    }
}

// Besides the pairing, requires a name in each row, so field_name does not return a null pointer
// for a valid index. A row that shows nothing still needs some text, such as R or X.
constexpr bool renderings_fit()
{
    for (const FieldRow &row : kRows)
        if (!fits(row) || row.name == nullptr)
            return false;
    return true;
}
// Has to hold before a rendering can be relied on to suit the register count and unit of its row;
// the message cannot name the row, so look first at the one edited last.
static_assert(renderings_fit(), "every rendering goes with its row's kind and format code");

// Serves the assertion below, which ties certain renderings to a fixed number of rows. Giving
// another kByIndex row of one register the kChargeStage rendering would still satisfy fits; these
// counts are what notice it.
constexpr int count_show(Show show)
{
    int n = 0;
    for (const FieldRow &row : kRows)
        n += row.show == show;
    return n;
}
// The renderings of one field each.
static_assert(count_show(S::kModel) == 1 && count_show(S::kBuildDate) == 1 &&
              count_show(S::kMac) == 1 && count_show(S::kDeviceName) == 1 &&
              count_show(S::kChargeStage) == 1 && count_show(S::kMpptMode) == 1 &&
              count_show(S::kLedMode) == 1 && count_show(S::kRestingReason) == 1 &&
              count_show(S::kAccessoryTemperature) == 1 && count_show(S::kSecondsAsMinutes) == 1 &&
              count_show(S::kSignedAh) == 3);

// Keeps 7 out of the format column and kSerial as its highest code. The check is separate because
// fits does not look at the code of a kNone or kCont row at all, and its default branches accept
// an unlisted code on a row that shows kNumber.
constexpr bool no_format_seven()
{
    for (const FieldRow &row : kRows)
        if (row.format == 7 || row.format > kSerial)
            return false;
    return true;
}
static_assert(no_format_seven());

// Bounds check for the lookups that take a caller's number. The argument is signed, so a negative
// index fails the first comparison instead of wrapping to a large one. The outermost indexes
// accepted are 0 and 317.
constexpr bool in_range(int32_t index) { return index >= 0 && index < kFieldCount; }

}  // namespace

// Does no bounds check: the index must be 0 to 317, for instance one that classify returned with
// kFound. The reference is to constant storage and stays valid for the whole run.
const FieldRow &field_row(int index) { return kRows[index]; }
// Has the same precondition as field_row. The text keeps the padding of the table, so row 45 ends
// in a blank and row 101 in the byte 0xA0, which is not valid UTF-8 by itself; comparing or
// converting names has to allow for that.
const char *field_name(int index) { return kRows[index].name; }

// Takes a number that may be a field index or a register and returns both forms. Indexes end at
// 317 and registers start at 4101, so the size of the number tells which is meant: 301 and 16387
// both give index 301 and register 16387. When nothing matches, the last two members are 0, and 0
// is also a valid index, so a caller must look at the first member before using them.
Classified classify(int32_t number)
{
    // Everything below 4100 is taken as an index, so negatives and 318 to 4099 give
    // kNotAFieldIndex. 4100 itself is tried as a register and lies in no band.
    if (number < 4100) {
        if (!in_range(number))
            return {kNotAFieldIndex, 0, 0};
        // The casts to 16 bits lose nothing: the index is at most 317 here, and the largest
        // register in the table is 20493.
        return {kFound, static_cast<uint16_t>(number), static_cast<uint16_t>(kRows[number].reg)};
    }
    // The row is not read here; the band's formula gives the index, and rows_follow_bands has
    // proved that the row there carries this register. For 20482 the third band gives 305 + (20482
    // - 20481) = 306, the IP Address row.
    for (const Band &band : kBands)
        if (number >= band.first_reg && number <= band.last_reg)
            return {kFound, static_cast<uint16_t>(band.first_index + (number - band.first_reg)),
                    static_cast<uint16_t>(number)};
    // Reached by 4100, by numbers in the gaps between bands and by those above 20493.
    return {kNotARegister, 0, 0};
}

// Takes an index only, unlike classify. A register number passed by mistake is out of range and
// gives -1 rather than some other field's register: 14 gives 4115, but 4115 gives -1. No register
// in the table is negative, so -1 cannot be taken for an answer.
int32_t field_register(int32_t index)
{
    return in_range(index) ? static_cast<int32_t>(kRows[index].reg) : -1;
}

// An index outside the table gives 0, the same as a read-only field, so the result alone does not
// tell the two apart. Register numbers fall outside as well: 47 gives 1 for Battery Output Current
// Limit, while its register, 4148, gives 0.
int32_t field_writable(int32_t index) { return in_range(index) ? kRows[index].writable : 0; }

}  // namespace qd
