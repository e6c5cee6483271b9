#pragma once

#include "testbed/v1/wire.h"
#include "testbed/witness.h"

namespace testbed::v1 {

class witness : public basic_witness<type> {
public:
    /// Keeps the message with its envelope.
    void saw(type kind, std::string_view payload) { keep(kind, message(kind, payload)); }
};

}  // namespace testbed::v1
