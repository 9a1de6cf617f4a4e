// The controllers the library accepts, by device type code: the low byte of
// register 4101 (field 0).
#pragma once

namespace qd {

struct DeviceType {
    unsigned code;
    const char *model;  // as the model text shows it
};

inline constexpr DeviceType kDeviceTypes[] = {
    {150, "150"   },
    {200, "200"   },
    {250, "250"   },
    {251, "250 TR"},
};

// The model of an accepted device type code; null for any other code.
constexpr const char *device_model(unsigned code)
{
    for (const DeviceType &type : kDeviceTypes)
        if (type.code == code)
            return type.model;
    return nullptr;
}

}  // namespace qd
