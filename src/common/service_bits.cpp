#include "common/service_bits.h"

namespace kx {

service find_service(std::string_view name) {
    for (const service& known : services) {
        if (known.name == name) return known;
    }
    return {};
}

std::int32_t device_bits_to_app_bits(std::uint16_t device_bits) {
    std::int32_t app_bits = 0;
    for (const service& known : services) {
        if ((device_bits & known.device_bit) != 0) app_bits |= known.app_bit;
    }
    return app_bits;
}

}  // namespace kx
