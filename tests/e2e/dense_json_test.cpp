// A push or an answer that holds as many JSON values, or protobuf elements, as its bytes can: what it costs the library
// stays in proportion to its size and to what it can mean, and the library answers its callers meanwhile.
#include "e2e/library_test.h"
#include "e2e/process.h"

namespace e2e {
namespace {

/// The longest signalling frame that the library takes, and the longest body of an HTTPS answer.
constexpr std::size_t longest_frame = 16 * MiB - 1;
constexpr std::size_t longest_body = 8 * MiB;
/// The growth of the process's peak memory, which holds the library and the bed, that one of them may cause.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer shadows the memory in use, and keeps what was freed a while.
constexpr std::size_t memory_bound = 256 * MiB;
#else
constexpr std::size_t memory_bound = 48 * MiB;
#endif
/// Well under a second, with room for a loaded machine.
constexpr auto patience = 300ms;

long long to_ms(clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

/// `size` bytes: `prefix`, empty objects and `suffix`.
std::string empty_objects(const std::string& prefix, std::size_t size, const std::string& suffix) {
    std::string text = prefix + "{}";
    text.reserve(size);
    while (text.size() + 3 + suffix.size() <= size) text += ",{}";
    text.resize(size - suffix.size(), ' ');
    return text + suffix;
}

/// Makes `call` for as long as `going_on` (what it last returned), and returns the longest that one call took.
clock::duration longest_call_while(const std::function<int()>& call, const std::function<bool(int)>& going_on) {
    clock::duration longest{};
    int said = 0;
    for (const auto deadline = clock::now() + 60s; clock::now() < deadline && going_on(said);) {
        const auto begin = clock::now();
        said = call();
        longest = std::max(longest, clock::now() - begin);
    }
    return longest;
}

class dense_json : public library_test {
protected:
    void SetUp() override {
        library_test::SetUp();
        add_device();
        init();
        known = connected_session();
    }

    /// Asks whether the known device is online for as long as `going_on` (what it was said to be), and returns the
    /// longest that one call took.
    static clock::duration longest_call_while(const std::function<bool(int)>& going_on) {
        return e2e::longest_call_while(
            [] { return kx_p2p_agent_check_device_online(R"({"id": "wva000000000000001"})"); }, going_on);
    }

    std::unique_ptr<session> known;
};

// Empty objects are a valid push, which keeps the link up; a sound one comes after it.
TEST_F(dense_json, a_push_of_sixteen_mebibytes_is_refused_at_the_cost_of_its_bytes) {
    const std::string head = R"({"act": "push", "msg": "/usr/sub_dev_state", "ret": "ok"})";
    const std::string frame = v1::signalling_frame(head, empty_objects("[", longest_frame - 8 - head.size(), "]"));
    const std::size_t peak_before = peak_resident();
    ON_BED(service.signalling.send_raw(frame));
    set_presence(device_id, v1::presence::sleeping);

    int last = 0;
    const auto longest = longest_call_while([&](int said) { return (last = said) != -51; });
    const std::size_t growth = peak_resident() - peak_before;
    std::cout << "Longest call " << to_ms(longest) << " ms, peak grown by " << growth / MiB << " MiB\n";
    EXPECT_EQ(last, -51);
    EXPECT_LT(longest, patience);
    EXPECT_LT(growth, memory_bound);
    EXPECT_EQ(ON_BED(service.signalling.connections()), 1u);
    known.reset();
    EXPECT_NE(log_after_uninit().find("parse_sub_dev_state_json_body_failed"), std::string::npos) << "not refused";
}

TEST_F(dense_json, a_region_list_of_eight_mebibytes_is_refused_at_the_cost_of_its_bytes) {
    set_presence(zero_id, v1::presence::online, 'a');
    ON_BED(bed.web().answer(region_list_url, {200, empty_objects(R"({"refresh_hours": 24, "regions": ["a"], "more": [)",
                                                                 longest_body, "]}")}));
    const std::size_t peak_before = peak_resident();
    const session zero(zero_id);
    auto connecting = in_background([&] { return zero.connect(); });

    const auto longest = longest_call_while([&](int) { return !has_returned(connecting); });
    const std::size_t growth = peak_resident() - peak_before;
    std::cout << "Longest call " << to_ms(longest) << " ms, peak grown by " << growth / MiB << " MiB\n";
    EXPECT_EQ(connecting.get(), 0);
    EXPECT_EQ(ON_BED(bed.web().requests(region_list_url)).size(), 1u);
    EXPECT_LT(longest, patience);
    EXPECT_LT(growth, memory_bound);
}

/// `prefix`, and empty elements of field 1, two bytes each, as many as `size` bytes hold.
std::string empty_elements(std::size_t size, std::string prefix = "") {
    const std::size_t end = prefix.size() + size;
    prefix.reserve(end);
    while (prefix.size() + 2 <= end) prefix += "\x0a\x00"s;
    return prefix;
}

struct dense_body {
    const char* name;
    /// The answer's kind. The online list comes unasked; the others answer the mapping's request, for which the
    /// device offers no other way.
    v0::topic kind;
    std::function<std::string()> body;
};

void PrintTo(const dense_body& row, std::ostream* out) {
    *out << row.name;
}

class earlier_dense_body : public library_test, public testing::WithParamInterface<dense_body> {};

// The connection ends, as for a body that does not parse.
TEST_P(earlier_dense_body, is_refused_at_the_cost_of_its_bytes) {
    const dense_body& row = GetParam();
    add_earlier_device({.relay = row.kind != v0::topics::punch, .punch = row.kind != v0::topics::relay});
    const bool answers_the_mapping = row.kind != v0::topics::online_list;
    if (answers_the_mapping) ON_BED(earlier.signalling.route(row.kind, [](const v0::request&, const auto&) {}));
    init();
    // The mapping waits for a path, and its session ends that wait when destroyed, before the wait is joined.
    std::future<int> mapping;
    const auto mapped = connected_earlier_session();
    if (answers_the_mapping) mapping = in_background([&] { return mapped->map(); });
    std::string via;
    if (answers_the_mapping) {
        ASSERT_EVENTUALLY(!earlier.signalling.requests(row.kind).empty());
        via = ON_BED(earlier.signalling.requests(row.kind).front().via);
    }
    const std::string frame = v0::signalling_frame(row.kind, row.body(), via);
    // Its id names no region, so that the worker refuses it without waiting for the service.
    const session nowhere(earlier_generation, "qd-nowhere");
    const std::size_t peak_before = peak_resident();
    ON_BED(earlier.signalling.send_raw(frame));

    int last = 0;
    const auto longest = longest_call_while([&] { return nowhere.connect(); },
                                            [&](int said) {
                                                last = said;
                                                return ON_BED(earlier.signalling.connections()) != 0;
                                            });
    const std::size_t growth = peak_resident() - peak_before;
    std::cout << "Longest call " << to_ms(longest) << " ms, peak grown by " << growth / MiB << " MiB\n";
    EXPECT_EQ(ON_BED(earlier.signalling.connections()), 0u) << "not refused";
    EXPECT_EQ(last, kx_p2p_id_err);
    EXPECT_LT(longest, patience);
    EXPECT_LT(growth, memory_bound);
}

/// Even, and with the candidate's tag and length within the longest frame.
constexpr std::size_t candidate_size = longest_frame - 5;

const dense_body dense_bodies[] = {
    {"online_list_of_empty_ids", v0::topics::online_list, [] { return empty_elements(longest_frame); }},
    // The candidate's endpoints, in its field 1.
    {"punch_answer_of_empty_endpoints", v0::topics::punch,
     [] { return empty_elements(candidate_size, "\x0a"s + v0::varint(candidate_size)); }},
    {"relay_answer_of_empty_servers", v0::topics::relay, [] { return empty_elements(longest_frame); }},
};

INSTANTIATE_TEST_SUITE_P(, earlier_dense_body, testing::ValuesIn(dense_bodies), testing::PrintToStringParamName());

}  // namespace
}  // namespace e2e
