// Values fixed when the library is built. Nothing overrides them at run time.
#pragma once

#include <string_view>

namespace kx::build_settings {

/// The trusted roots in PEM form.
std::string_view ca_bundle();
/// The domain under which the earlier generation finds its route lists.
std::string_view service_domain();
/// Appended to the user name and to the password before they are digested.
std::string_view credential_salt();

}  // namespace kx::build_settings
