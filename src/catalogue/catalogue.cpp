#include "catalogue/catalogue.h"

namespace qd {
namespace {

// The three register bands, and the amount by which a field index and a
// register number differ in each.
struct Band {
    int first_reg;
    int last_reg;
    int first_index;
};
constexpr Band kBands[] = {
    {4101,  4399,  0  },
    {16385, 16390, 299},
    {20481, 20493, 305},
};

// clang-format off
constexpr FieldRow kRows[] = {
    // 0
    {kByIndex, kOne, 0, 4101},
    {kByIndex, kTwo, 0, 4102},
    {kNoFormat, kCont, 0, 4103},
    {kNoFormat, kNone, 0, 4104},
    {kNoFormat, kNone, 0, 4105},
    {kMac, kSpecial, 0, 4106},
    {kNoFormat, kCont, 0, 4107},
    {kNoFormat, kCont, 0, 4108},
    {kNoFormat, kNone, 0, 4109},
    {kNoFormat, kNone, 0, 4110},
    // 10
    {kByIndex, kTwo, 0, 4111},
    {kNoFormat, kCont, 0, 4112},
    {kByIndex, kOne, 0, 4113},
    {kMillis, kOne, 0, 4114},
    {kVolts, kOne, 0, 4115},
    {kVolts, kOne, 0, 4116},
    {kAmps, kOne, 0, 4117},
    {kKwh, kOne, 0, 4118},
    {kWatts, kOne, 0, 4119},
    {kByIndex, kOne, 0, 4120},
    // 20
    {kAmps, kOne, 0, 4121},
    {kVolts, kOne, 0, 4122},
    {kVolts, kOne, 0, 4123},
    {kPlain, kOne, 0, 4124},
    {kAh, kOne, 0, 4125},
    {kKwh, kTwo, 0, 4126},
    {kNoFormat, kCont, 0, 4127},
    {kAh, kTwo, 0, 4128},
    {kNoFormat, kCont, 0, 4129},
    {kPlain, kOne, 0, 4130},
    // 30
    {kPlain, kOne, 0, 4131},
    {kTemperature, kOne, 0, 4132},
    {kTemperature, kOne, 0, 4133},
    {kTemperature, kOne, 0, 4134},
    {kMinutes, kOne, 0, 4135},
    {kSeconds, kOne, 0, 4136},
    {kPlain, kOne, 0, 4137},
    {kSeconds, kOne, 0, 4138},
    {kSeconds, kOne, 0, 4139},
    {kNoFormat, kNone, 0, 4140},
    // 40
    {kPlain, kOne, 0, 4141},
    {kNoFormat, kNone, 0, 4142},
    {kSeconds, kOne, 0, 4143},
    {kNoFormat, kNone, 0, 4144},
    {kPlain, kOne, 0, 4145},
    {kPlain, kOne, 0, 4146},
    {kSeconds, kOne, 0, 4147},
    {kAmps, kOne, 1, 4148},
    {kVolts, kOne, 1, 4149},
    {kVolts, kOne, 1, 4150},
    // 50
    {kVolts, kOne, 1, 4151},
    {kAmps, kOne, 0, 4152},
    {kSeconds, kOne, 0, 4153},
    {kSeconds, kOne, 0, 4154},
    {kVolts, kOne, 0, 4155},
    {kVolts, kOne, 0, 4156},
    {kPlain, kOne, 0, 4157},
    {kPlain, kOne, 0, 4158},
    {kPlain, kOne, 0, 4159},
    {kPlain, kTwo, 0, 4160},
    // 60
    {kNoFormat, kCont, 0, 4161},
    {kPlain, kOne, 0, 4162},
    {kPlain, kOne, 0, 4163},
    {kByIndex, kOne, 1, 4164},
    {kPlain, kOne, 1, 4165},
    {kVolts, kOne, 1, 4166},
    {kMillis, kOne, 1, 4167},
    {kMillis, kOne, 1, 4168},
    {kPlain, kOne, 1, 4169},
    {kNoFormat, kNone, 0, 4170},
    // 70
    {kNoFormat, kNone, 0, 4171},
    {kVolts, kOne, 1, 4172},
    {kVolts, kOne, 1, 4173},
    {kVolts, kOne, 1, 4174},
    {kVolts, kOne, 1, 4175},
    {kVolts, kOne, 0, 4176},
    {kVolts, kOne, 1, 4177},
    {kVolts, kOne, 1, 4178},
    {kVolts, kOne, 1, 4179},
    {kPlain, kOne, 1, 4180},
    // 80
    {kVolts, kOne, 1, 4181},
    {kPlain, kOne, 0, 4182},
    {kPlain, kOne, 0, 4183},
    {kNoFormat, kNone, 0, 4184},
    {kNoFormat, kNone, 0, 4185},
    {kPlain, kOne, 0, 4186},
    {kPlain, kOne, 0, 4187},
    {kNoFormat, kNone, 0, 4188},
    {kPlain, kOne, 0, 4189},
    {kPlain, kOne, 0, 4190},
    // 90
    {kVolts, kOne, 0, 4191},
    {kVolts, kOne, 0, 4192},
    {kNoFormat, kNone, 0, 4193},
    {kNoFormat, kNone, 0, 4194},
    {kNoFormat, kNone, 0, 4195},
    {kNoFormat, kNone, 0, 4196},
    {kSeconds, kOne, 0, 4197},
    {kVolts, kOne, 0, 4198},
    {kAmps, kOne, 0, 4199},
    {kPlain, kOne, 0, 4200},
    // 100
    {kNoFormat, kNone, 0, 4201},
    {kVolts, kOne, 0, 4202},
    {kAmps, kOne, 0, 4203},
    {kPlain, kOne, 0, 4204},
    {kPlain, kOne, 0, 4205},
    {kNoFormat, kNone, 0, 4206},
    {kByIndex, kOne, 0, 4207},
    {kNoFormat, kNone, 0, 4208},
    {kNoFormat, kNone, 0, 4209},
    {kByIndex, kSpecial, 0, 4210},
    // 110
    {kNoFormat, kCont, 0, 4211},
    {kNoFormat, kCont, 0, 4212},
    {kNoFormat, kCont, 0, 4213},
    {kPlain, kTwo, 0, 4214},
    {kNoFormat, kNone, 0, 4215},
    {kPlain, kTwo, 0, 4216},
    {kNoFormat, kNone, 0, 4217},
    {kPlain, kTwo, 0, 4218},
    {kNoFormat, kNone, 0, 4219},
    {kPlain, kOne, 0, 4220},
    // 120
    {kPlain, kOne, 0, 4221},
    {kNoFormat, kNone, 0, 4222},
    {kNoFormat, kNone, 0, 4223},
    {kNoFormat, kNone, 0, 4224},
    {kNoFormat, kNone, 0, 4225},
    {kNoFormat, kNone, 0, 4226},
    {kNoFormat, kNone, 0, 4227},
    {kNoFormat, kNone, 0, 4228},
    {kNoFormat, kNone, 0, 4229},
    {kNoFormat, kNone, 0, 4230},
    // 130
    {kVolts, kOne, 0, 4231},
    {kNoFormat, kNone, 0, 4232},
    {kNoFormat, kNone, 0, 4233},
    {kNoFormat, kNone, 0, 4234},
    {kNoFormat, kNone, 0, 4235},
    {kSeconds, kOne, 0, 4236},
    {kPlain, kOne, 0, 4237},
    {kSeconds, kOne, 0, 4238},
    {kVolts, kOne, 0, 4239},
    {kPlain, kOne, 0, 4240},
    // 140
    {kNoFormat, kNone, 0, 4241},
    {kNoFormat, kNone, 0, 4242},
    {kNoFormat, kNone, 0, 4243},
    {kVolts, kOne, 0, 4244},
    {kPlain, kOne, 0, 4245},
    {kAmps, kOne, 1, 4246},
    {kNoFormat, kNone, 0, 4247},
    {kNoFormat, kNone, 0, 4248},
    {kVolts, kOne, 1, 4249},
    {kVolts, kOne, 0, 4250},
    // 150
    {kNoFormat, kNone, 0, 4251},
    {kAmps, kOne, 0, 4252},
    {kNoFormat, kNone, 0, 4253},
    {kPlain, kOne, 0, 4254},
    {kPlain, kOne, 0, 4255},
    {kPlain, kOne, 0, 4256},
    {kSeconds, kOne, 0, 4257},
    {kNoFormat, kNone, 0, 4258},
    {kNoFormat, kNone, 0, 4259},
    {kNoFormat, kNone, 0, 4260},
    // 160
    {kNoFormat, kNone, 0, 4261},
    {kNoFormat, kNone, 0, 4262},
    {kNoFormat, kNone, 0, 4263},
    {kNoFormat, kNone, 0, 4264},
    {kNoFormat, kNone, 0, 4265},
    {kPlain, kOne, 0, 4266},
    {kNoFormat, kNone, 0, 4267},
    {kNoFormat, kNone, 0, 4268},
    {kNoFormat, kNone, 0, 4269},
    {kNoFormat, kNone, 0, 4270},
    // 170
    {kMillis, kOne, 0, 4271},
    {kAmps, kOne, 0, 4272},
    {kNoFormat, kNone, 0, 4273},
    {kNoFormat, kNone, 0, 4274},
    {kByIndex, kOne, 0, 4275},
    {kVolts, kOne, 0, 4276},
    {kVolts, kOne, 0, 4277},
    {kNoFormat, kNone, 0, 4278},
    {kNoFormat, kNone, 0, 4279},
    {kNoFormat, kNone, 0, 4280},
    // 180
    {kNoFormat, kNone, 0, 4281},
    {kNoFormat, kNone, 0, 4282},
    {kVolts, kNone, 0, 4283},
    {kNoFormat, kNone, 0, 4284},
    {kNoFormat, kNone, 0, 4285},
    {kPlain, kOne, 0, 4286},
    {kPlain, kOne, 0, 4287},
    {kPlain, kOne, 0, 4288},
    {kPlain, kOne, 0, 4289},
    {kPlain, kOne, 0, 4290},
    // 190
    {kSeconds, kOne, 0, 4291},
    {kSeconds, kOne, 0, 4292},
    {kSeconds, kOne, 0, 4293},
    {kPlain, kOne, 0, 4294},
    {kPlain, kOne, 0, 4295},
    {kPlain, kOne, 0, 4296},
    {kSeconds, kOne, 0, 4297},
    {kPlain, kOne, 0, 4298},
    {kPlain, kOne, 0, 4299},
    {kPlain, kOne, 0, 4300},
    // 200
    {kPlain, kOne, 0, 4301},
    {kPlain, kOne, 0, 4302},
    {kPlain, kOne, 0, 4303},
    {kPlain, kOne, 0, 4304},
    {kPlain, kOne, 0, 4305},
    {kPlain, kOne, 0, 4306},
    {kPlain, kOne, 0, 4307},
    {kPlain, kOne, 0, 4308},
    {kPlain, kOne, 0, 4309},
    {kPlain, kOne, 0, 4310},
    // 210
    {kPlain, kOne, 0, 4311},
    {kPlain, kOne, 0, 4312},
    {kPlain, kOne, 0, 4313},
    {kPlain, kOne, 0, 4314},
    {kPlain, kOne, 0, 4315},
    {kPlain, kOne, 0, 4316},
    {kNoFormat, kNone, 0, 4317},
    {kPlain, kOne, 0, 4318},
    {kPlain, kOne, 0, 4319},
    {kPlain, kOne, 0, 4320},
    // 220
    {kNoFormat, kNone, 0, 4321},
    {kNoFormat, kNone, 0, 4322},
    {kNoFormat, kNone, 0, 4323},
    {kNoFormat, kNone, 0, 4324},
    {kNoFormat, kNone, 0, 4325},
    {kPlain, kOne, 0, 4326},
    {kPlain, kOne, 0, 4327},
    {kNoFormat, kNone, 0, 4328},
    {kNoFormat, kNone, 0, 4329},
    {kPlain, kOne, 0, 4330},
    // 230
    {kPlain, kOne, 0, 4331},
    {kPlain, kOne, 0, 4332},
    {kPlain, kOne, 0, 4333},
    {kPlain, kOne, 0, 4334},
    {kNoFormat, kNone, 0, 4335},
    {kNoFormat, kNone, 0, 4336},
    {kNoFormat, kNone, 0, 4337},
    {kNoFormat, kNone, 0, 4338},
    {kNoFormat, kNone, 0, 4339},
    {kNoFormat, kNone, 0, 4340},
    // 240
    {kPlain, kOne, 0, 4341},
    {kPlain, kOne, 0, 4342},
    {kPlain, kOne, 0, 4343},
    {kPlain, kOne, 0, 4344},
    {kNoFormat, kNone, 0, 4345},
    {kNoFormat, kNone, 0, 4346},
    {kNoFormat, kNone, 0, 4347},
    {kNoFormat, kNone, 0, 4348},
    {kNoFormat, kNone, 0, 4349},
    {kNoFormat, kNone, 0, 4350},
    // 250
    {kNoFormat, kNone, 0, 4351},
    {kPlain, kOne, 0, 4352},
    {kPlain, kOne, 0, 4353},
    {kPlain, kOne, 1, 4354},
    {kPlain, kOne, 0, 4355},
    {kPlain, kOne, 0, 4356},
    {kNoFormat, kNone, 0, 4357},
    {kNoFormat, kNone, 0, 4358},
    {kNoFormat, kNone, 0, 4359},
    {kNoFormat, kNone, 0, 4360},
    // 260
    {kNoFormat, kNone, 0, 4361},
    {kNoFormat, kNone, 0, 4362},
    {kNoFormat, kNone, 0, 4363},
    {kNoFormat, kNone, 0, 4364},
    {kByIndex, kTwo, 0, 4365},
    {kNoFormat, kNone, 0, 4366},
    {kByIndex, kTwo, 0, 4367},
    {kNoFormat, kNone, 0, 4368},
    {kByIndex, kTwo, 0, 4369},
    {kNoFormat, kNone, 0, 4370},
    // 270
    {kAmps, kOne, 0, 4371},
    {kByIndex, kOne, 0, 4372},
    {kNoFormat, kNone, 0, 4373},
    {kNoFormat, kNone, 0, 4374},
    {kNoFormat, kNone, 0, 4375},
    {kNoFormat, kNone, 0, 4376},
    {kNoFormat, kNone, 0, 4377},
    {kNoFormat, kNone, 0, 4378},
    {kNoFormat, kNone, 0, 4379},
    {kNoFormat, kNone, 0, 4380},
    // 280
    {kNoFormat, kNone, 0, 4381},
    {kNoFormat, kNone, 0, 4382},
    {kNoFormat, kNone, 0, 4383},
    {kNoFormat, kNone, 0, 4384},
    {kNoFormat, kNone, 0, 4385},
    {kNoFormat, kNone, 0, 4386},
    {kNoFormat, kNone, 0, 4387},
    {kNoFormat, kNone, 0, 4388},
    {kNoFormat, kNone, 0, 4389},
    {kNoFormat, kNone, 0, 4390},
    // 290
    {kNoFormat, kNone, 0, 4391},
    {kNoFormat, kNone, 0, 4392},
    {kNoFormat, kNone, 0, 4393},
    {kNoFormat, kNone, 0, 4394},
    {kNoFormat, kNone, 0, 4395},
    {kNoFormat, kNone, 0, 4396},
    {kNoFormat, kNone, 0, 4397},
    {kNoFormat, kNone, 0, 4398},
    {kNoFormat, kNone, 0, 4399},
    {kByIndex, kOne, 0, 16385},
    // 300
    {kByIndex, kOne, 0, 16386},
    {kPlain, kTwo, 0, 16387},
    {kNoFormat, kCont, 0, 16388},
    {kPlain, kTwo, 0, 16389},
    {kNoFormat, kCont, 0, 16390},
    {kPlain, kOne, 0, 20481},
    {kIpv4, kTwo, 0, 20482},
    {kNoFormat, kCont, 0, 20483},
    {kIpv4, kTwo, 0, 20484},
    {kNoFormat, kCont, 0, 20485},
    // 310
    {kIpv4, kTwo, 0, 20486},
    {kNoFormat, kCont, 0, 20487},
    {kIpv4, kTwo, 0, 20488},
    {kNoFormat, kCont, 0, 20489},
    {kIpv4, kTwo, 0, 20490},
    {kNoFormat, kCont, 0, 20491},
    {kSerial, kTwo, 0, 20492},
    {kNoFormat, kCont, 0, 20493},
};

constexpr const char *kNames[] = {
    // 0
    "Device Type PCB Revision",
    "UNIT SW DATE RO",
    "X",
    "R",
    "R",
    "UNIT MAC Address",
    "X",
    "X",
    "R",
    "R",
    // 10
    "UNIT Device ID",
    "X",
    "Status Roll",
    "Restart Timerms",
    "Battery Volts",
    "Volts In",
    "Amps Out",
    "kW--Hours Today",
    "Watts Out",
    "Charge Stage",
    // 20
    "Pv Input Current",
    "Voc Last Measured",
    "Highest Vinput Log",
    "Match Point Shadow",
    "Amp Hours Today",
    "Lifetime kW-Hours",
    "X",
    "Lifetime Amp Hours",
    "X",
    "InfoFlagsBits1",
    // 30
    "InfoFlagsBits2",
    "BATT Temperature",
    "FET Temperature",
    "PCB Temperature",
    "Nite Minutes No Pwr",
    "Minute Log Interval",
    "Modbus Port",
    "Float Time Today Seconds",
    "Absorb Time",
    "R",
    // 40
    "PWM ReadOnly",
    "R",
    "Equalize Time",
    "R",
    "MppWLast",
    "USB Function ",
    "NoDoubleClickTimer",
    "Battery Output Current Limit",
    "Absorb Set Point Voltage",
    "Float Voltage Set Point",
    // 50
    "Equalize Voltage Set Point",
    "Sliding Current Limit",
    "Minimum Absorb Time",
    "Absorb Time",
    "Maximum Battery Temperature Comp",
    "Minimum Battery Temperature Comp",
    "Battery Temp Comp",
    "Battery Type",
    "Equalize ReTry Days",
    "Force Flag Bits",
    // 60
    "X",
    "Equalize Time",
    "Equalize Interval Days",
    "Mppt Mode",
    "Aux 1 and 2 Function",
    "Aux1 Low Abs Voltage",
    "Aux1 DelayT",
    "Aux1 HoldT",
    "Aux2 Pwm Volt Width",
    "R",
    // 70
    "R",
    "Aux1 Hi Abs Voltage",
    "Aux2 Hi Abs Voltage",
    "Aux1 Zelvane Low Rel V",
    "Aux2 Zelvane Up Rel V",
    "Aux2 Zelvane Low Rel V",
    "Aux2 Zelvane Up Rel V",
    "Aux1 Low PV Abs V",
    "Aux1 Hi PV Abs",
    "Tremalo ",
    // 80
    "Aux2 Hi PV Abs V",
    "EnableFlags3",
    "Arc Fault Senstvty",
    "R",
    "R",
    "EnableFlags2",
    "EnableFlagsBits",
    "R",
    "Vbatt Offset",
    "Vpv Offset",
    // 90
    "VpvTargetRd",
    "VpvTargetWr",
    "R",
    "R",
    "R",
    "R",
    "Sweep Interval",
    "Min Swp Voltage",
    "Max Input Current",
    "Sweep Depth",
    // 100
    "R",
    "Vorrel Cmd Volts\xA0",
    "Wind Number Of Poles",
    "MppPercent Voc",
    "Wind Table To Use",
    "R",
    "LED Mode",
    "X",
    "R",
    "ID Name",
    // 110
    "X",
    "X",
    "X",
    "CTIME0",
    "X",
    "CTIME1",
    "X",
    "CTIME2",
    "R",
    "Remote Menu Mode",
    // 120
    "Remote Buttons",
    "R",
    "R",
    "R",
    "R",
    "R",
    "R",
    "R",
    "R",
    "R",
    // 130
    "VocRD",
    "R",
    "R",
    "R",
    "R",
    "Absorb Time",
    "Anti Click Senstvty",
    "Siesta Time",
    "SiestaAbortVocAdj",
    "flagsRD",
    // 140
    "R",
    "R",
    "R",
    "VbattRegSetPTmpComp",
    "Nominal Battery Bank  Volts",
    "Ending Amps",
    "Ending Soc",
    "EndAmpSocMBaddress",
    "Rebulk Volts",
    "Battery Monitor Volts",
    // 150
    "Battery Monitor SOC",
    "Battery Monitor Amps",
    "Battery Monitor AHefficiency",
    "DayLogCombCatIndex",
    "LogValueRead",
    "MinLogCombCatIndex",
    "RebulkTimerSec",
    "R",
    "R",
    "R",
    // 160
    "R",
    "R",
    "R",
    "Voc Qualify Timer 1ms",
    "X",
    "IpvMinus Raw PV",
    "R",
    "R",
    "R",
    "R",
    // 170
    "Restart Timerms",
    "Ibatt",
    "R",
    "R",
    "Reason For Resting",
    "Output Battery Volts",
    "Input Vpv",
    "R",
    "R",
    "R",
    // 180
    "R",
    "X",
    "X",
    "SwpDeepTimeoutSec",
    "R",
    "Low Watts",
    "WindLowWatts (dflt = 50)",
    "WindWindowWattsRef",
    "WindowWattsRO",
    "WindTimeOutRef",
    // 190
    "WindTimeOut2Ref",
    "WindTimeOut",
    "WindTimeOut2",
    "MinVpvTurnOn",
    "VpvB4TurnOff",
    "HydroSwpAmps10Time6",
    "EndingAmpsTimerSec",
    "PkAmpsOverLimitHi",
    "PkAmpsOverLimitLo",
    "FactoryVbattOffset",
    // 200
    "WindPowerTableV +0",
    "WindPowerTableV +1",
    "WindPowerTableV +2",
    "WindPowerTableV +3",
    "WindPowerTableV +4",
    "WindPowerTableV +5",
    "WindPowerTableV +6",
    "WindPowerTableV +7",
    "WindPowerTableI +0",
    "WindPowerTableI +1",
    // 210
    "WindPowerTableI +2",
    "WindPowerTableI +3",
    "WindPowerTableI +4",
    "WindPowerTableI +5",
    "WindPowerTableI +6",
    "WindPowerTableI +7",
    "R",
    "PkAmpsOverTrip",
    "rzgp revision",
    "rzlp revision",
    // 220
    "R",
    "R",
    "R",
    "R",
    "R",
    "Quentar Modbus Addr",
    "Battery Temp Passed",
    "iFlagsRO  Low",
    "iFlagsRO  High",
    "ModbusControl",
    // 230
    "QuentarLdrPassedBits",
    "WindSynchA",
    "WindSynchV",
    "LindraPassRef",
    "R",
    "R",
    "R",
    "R",
    "R",
    "R",
    // 240
    "DabtU32Debug01",
    "DabtU32Debug02",
    "DabtU32Debug03",
    "DabtU32Debug04",
    "R",
    "R",
    "R",
    "R",
    "R",
    "R",
    // 250
    "R",
    "CRC",
    "CRC",
    "ClearLogsCat",
    "ClearLogsCounter10ms",
    "UserVariable02",
    "R",
    "R",
    "R",
    "R",
    // 260
    "R",
    "R",
    "R",
    "R",
    "Positive DV-Jr A Hours",
    "X",
    "Negative DV-Jr A Hours",
    "X",
    "NET DV-Jr Amp-Hours",
    "X",
    // 270
    "DV Jr.  +/- Current",
    "DorvikJrRawCrcAndtemp",
    "R",
    "R",
    "R",
    "R",
    "R",
    "R",
    "R",
    "R",
    // 280
    "R",
    "R",
    "R",
    "R",
    "R",
    "R",
    "R",
    "R",
    "R",
    "R",
    // 290
    "R",
    "R",
    "R",
    "R",
    "R",
    "R",
    "R",
    "R",
    "R",
    "App Version",
    // 300
    "Net Version",
    "Firmware Quentar Rev",
    "X",
    "Firmware Network Rev",
    "X",
    "IP Settings",
    "IP Address",
    "X",
    "Gateway Address",
    "X",
    // 310
    "Subnet Mask",
    "X",
    "DNS 1",
    "X",
    "DNS Override",
    "X",
    "W Serial Number",
    "X",
};
// clang-format on

static_assert(sizeof kRows / sizeof kRows[0] == kFieldCount);
static_assert(sizeof kNames / sizeof kNames[0] == kFieldCount);

constexpr bool rows_follow_bands()
{
    int index = 0;
    for (const Band &band : kBands)
        for (int reg = band.first_reg; reg <= band.last_reg; ++reg, ++index)
            if (index != band.first_index + (reg - band.first_reg) ||
                kRows[index].reg != static_cast<uint32_t>(reg))
                return false;
    return index == kFieldCount;
}
static_assert(rows_follow_bands(), "every row carries the register its band gives");

constexpr int count_kind(uint8_t kind)
{
    int n = 0;
    for (const FieldRow &row : kRows)
        n += row.kind == kind;
    return n;
}
static_assert(count_kind(kSpecial) == 2 && count_kind(kOne) == 155 && count_kind(kTwo) == 19 &&
              count_kind(kNone) == 124 && count_kind(kCont) == 18);

constexpr bool writable_rows_are_single()
{
    int n = 0;
    for (const FieldRow &row : kRows) {
        if (row.writable > 1 || (row.writable == 1 && row.kind != kOne))
            return false;
        n += row.writable;
    }
    return n == 22;
}
static_assert(writable_rows_are_single(), "22 writable rows, all of one register");

constexpr bool no_format_seven()
{
    for (const FieldRow &row : kRows)
        if (row.format == 7 || row.format > kSerial)
            return false;
    return true;
}
static_assert(no_format_seven());

constexpr bool in_range(int32_t index) { return index >= 0 && index < kFieldCount; }

}  // namespace

const FieldRow &field_row(int index) { return kRows[index]; }
const char *field_name(int index) { return kNames[index]; }

Classified classify(int32_t number)
{
    if (number < 4100) {
        if (!in_range(number))
            return {kNotAFieldIndex, 0, 0};
        return {kFound, static_cast<uint16_t>(number), static_cast<uint16_t>(kRows[number].reg)};
    }
    for (const Band &band : kBands)
        if (number >= band.first_reg && number <= band.last_reg)
            return {kFound, static_cast<uint16_t>(band.first_index + (number - band.first_reg)),
                    static_cast<uint16_t>(number)};
    return {kNotARegister, 0, 0};
}

int32_t field_register(int32_t index)
{
    return in_range(index) ? static_cast<int32_t>(kRows[index].reg) : -1;
}

int32_t field_writable(int32_t index) { return in_range(index) ? kRows[index].writable : 0; }

}  // namespace qd
