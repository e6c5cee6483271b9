#include "v1/common/client_base.h"

#include "v1/common/log.h"

namespace kx_p2p_v1 {

client_base::client_base(io_context& context, std::string did, const char* type, object_id unique_id,
                         bool log_lifecycle)
    : context_(context),
      log_lifecycle_(log_lifecycle),
      unique_id_(next_unique_id()),
      did_(std::move(did)),
      type_(type) {
    if (unique_id != 0) unique_id_ = unique_id;
    desc_ = plain_desc();
    KX_LIFECYCLE("create");
}

client_base::~client_base() {
    KX_LIFECYCLE("destroy");
}

object_id client_base::next_unique_id() {
    static std::atomic<object_id> next{1};
    return next++;
}

void client_base::set_desc_suffix(const std::string& text) {
    if (text.empty() || text == "empty") return;
    desc_suffix_ = text;
    desc_ = fmt::format("{}, {}", plain_desc(), text);
}

std::string client_base::plain_desc() const {
    return fmt::format("this:{}, did:{}, type:{}, unique_id:{}", fmt::ptr(this), did_, type_, unique_id_);
}

}  // namespace kx_p2p_v1
