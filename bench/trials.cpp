/*
 * Defines what is measured, on which paths and with which targets. Each maker returns a trial
 * whose lambda does the work later, in the child process that in_fresh_process starts, and whose
 * rows name the numbers in the order in which the lambda returns them. A change to one side
 * therefore needs the same change to the other. Most lambdas build a rig, open a connection and
 * hand it to the functions that move traffic; all_trials combines the makers with paths and
 * directions.
 */
#include "bench/trials.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "bench/references.h"
#include "bench/rig.h"

namespace bench {
namespace {

using numbers = std::vector<double>;

constexpr std::array paths = {
    path{"current relay", "wva-relay", generation::current, kx_p2p_kind_relay},
    path{"current punched", "wva-punch", generation::current, kx_p2p_kind_punched},
    path{"earlier relay", "qda-relay", generation::earlier, kx_p2p_kind_relay},
    path{"earlier punched", "qda-punch", generation::earlier, kx_p2p_kind_punched},
};
constexpr std::array directions = {direction::to_device, direction::to_application};

constexpr unit megabytes_per_second{"MB/s", 1e6};
constexpr unit milliseconds{"ms", 1e-3};
constexpr unit microseconds{"us", 1e-6};
constexpr unit kibibytes{"KiB", KiB};
constexpr unit mebibytes{"MiB", MiB};

// The delay holds in each direction, so a round trip takes at least 20 ms, as the titles of these
// rows say.
constexpr link distant{.delay = 10ms};
constexpr link distant_and_lossy{.delay = 10ms, .loss = 0.01};
/// The most that a stream's peer may have in flight.
constexpr double stream_window = 61440;

std::string title(std::string_view work, const path& route) {
    return fmt::format("{}, {}", work, route.name);
}

std::string title(std::string_view work, const path& route, direction way) {
    return title(work, route) + (way == direction::to_device ? ", up" : ", down");
}

double forwarded_rate(direction way, clock::duration time) {
    forwarder plain;
    return bulk_rate(plain.open(), way, time);
}

double forwarded_round_trip(clock::duration time) {
    forwarder plain;
    connection through = plain.open();
    return median(round_trips(through, time));
}

trial bulk(const effort& plan, const path& route, direction way) {
    // Everything is captured by value, because the lambda runs long after the arguments of the
    // maker are gone.
    const auto run = [=] {
        // The reference is finished before the rig exists, so the two do not compete for the
        // machine. Bare UDP has no direction, and one way of measuring it serves both.
        const double reference = route.punched() ? bare_udp_rate(plan.time) : forwarded_rate(way, plan.time);
        rig setup(route);
        return numbers{bulk_rate(setup.open(), way, plan.time), reference};
    };
    // These are shares of the reference: a current punched path has to reach 0.6 of bare UDP, and
    // a relay 0.7 of socat.
    const double punched_target = route.engine == generation::current ? 0.6 : 0.5;
    const row line{.work = title("Bulk", route, way),
                   .shown_in = megabytes_per_second,
                   .reference = route.punched() ? "bare UDP" : "socat",
                   .at_least = route.punched() ? punched_target : 0.7};
    return {{line}, run, plan.runs};
}

trial distant_bulk(const effort& plan, const path& route, direction way, const link& between) {
    const auto run = [=] {
        rig setup(route, between);
        connection through = setup.open();
        // A sender with a full window waits one round trip for more room, which bounds the rate:
        // 61440 bytes every 20 ms make 3.07 MB/s, so the target of 0.9 asks for about 2.76 MB/s.
        // The trips are timed first, because bulk_rate uses the connection up.
        const double limit = stream_window / median(round_trips(through, plan.time / 2));
        return numbers{bulk_rate(std::move(through), way, 4 * plan.time), limit};
    };
    const bool lossy = between.loss > 0;
    // With loss the ratio is still printed, but no limit is set and the row cannot miss.
    const row line{.work = title(lossy ? "Bulk at 20 ms and 1% loss" : "Bulk at 20 ms", route, way),
                   .shown_in = megabytes_per_second,
                   .reference = "window/trip",
                   .at_least = lossy ? std::nullopt : std::optional(0.9)};
    return {{line}, run, plan.slow_runs};
}

trial round_trip(const effort& plan, const path& route) {
    const auto run = [=] {
        const double reference = forwarded_round_trip(plan.time / 2);
        rig setup(route);
        connection through = setup.open();
        const numbers taken = round_trips(through, plan.time / 2);
        // Three numbers fill two rows: the median and its reference belong to the first, the
        // slowest trip to the second. Over several runs the table shows the median of the slowest
        // trips, not the worst of all.
        return numbers{median(taken), reference, *std::max_element(taken.begin(), taken.end())};
    };
    const row usual{
        .work = title("Round trip of 100 bytes", route), .shown_in = microseconds, .reference = "socat", .at_most = 3};
    return {{usual, {.work = "  the slowest", .shown_in = milliseconds, .at_most = 40}}, run, plan.runs};
}

/// The seconds for each of `count` calls, and the same for the first tenth of them.
numbers time_each(std::size_t count, const std::function<void()>& add_one) {
    // The count must be at least 10, or the division by a tenth of it has nothing to divide by.
    // The brief plan's 10 sessions give a tenth of 1.
    const std::size_t tenth = count / 10;
    const auto start = clock::now();
    for (std::size_t done = 0; done < tenth; ++done) add_one();
    const double reference = seconds_since(start) / static_cast<double>(tenth);
    for (std::size_t done = tenth; done < count; ++done) add_one();
    // The clock has run since the first call, so the mean includes the first tenth. If 100 calls
    // take 0.02 s and all 1000 take 0.3 s, the result is 300 us against 200 us, a ratio of 1.5.
    return {seconds_since(start) / static_cast<double>(count), reference};
}

// A cost that does not depend on how many already exist gives a ratio near 1, while one that grows
// in step with their number gives about 10 and misses the limit of 2.
row scaling_row(std::size_t count, std::string_view things, const path& route) {
    return {.work = title(fmt::format("Each of {} {}", count, things), route),
            .shown_in = microseconds,
            .reference = "at a tenth",
            .at_most = 2};
}

/// What an idle connection holds, also when it has once filled its buffers.
trial many_connections(const effort& plan, const path& route) {
    const auto run = [=] {
        rig setup(route);
        // Declared after the rig, so that the connections close before the library shuts down.
        std::vector<connection> open;
        open.push_back(setup.open());  // Pays for whatever happens only once.

        const double before = resident_memory();
        numbers found = time_each(plan.connections, [&] { open.push_back(setup.open()); });
        const double unused = resident_memory();
        // Both ends of a connection live in this process, so the growth covers the sockets' own
        // objects as well as what the library holds.
        found.push_back((unused - before) / static_cast<double>(plan.connections));

        // A fifth is enough for a mean: 200 of 1000 connections, or 4 of 20.
        const std::size_t used = plan.connections / 5;
        for (std::size_t i = 0; i < used; ++i) {
            for (const direction way : directions) carry(open[i], way, 512 * KiB);
        }
        // The added growth is spread over the used connections only and put on top of the idle
        // cost. With 200 KiB idle and 10 MiB more over 200 connections, the result is 251.2 KiB.
        found.push_back(found.back() + (resident_memory() - unused) / static_cast<double>(used));
        return found;
    };
    return {{scaling_row(plan.connections, "connections", route),
             {.work = "  resident for an idle one", .shown_in = kibibytes, .at_most = 300},
             {.work = "  the same after 512 KiB each way", .shown_in = kibibytes, .at_most = 300}},
            run,
            plan.slow_runs};
}

trial many_sessions(const effort& plan, const path& route) {
    const auto run = [=] {
        rig setup(route);
        setup.add_session();  // Pays for whatever happens only once.
        // The rig keeps each session, so later calls run beside all the earlier ones, and that is
        // what the ratio tests.
        return time_each(plan.sessions, [&] { setup.add_session(); });
    };
    return {{scaling_row(plan.sessions, "mapped sessions", route)}, run, plan.slow_runs};
}

trial stalled_side(const effort& plan, const path& route, direction way) {
    const auto run = [=] {
        rig setup(route);
        connection through = setup.open();
        const double before = resident_memory();
        // offer returns as soon as a block no longer goes out whole within its patience, so a path
        // that holds the sender back takes far less than the full size.
        offer(through.source(way), 1024 * MiB);
        // The peak also catches memory that was given back before this line. It can serve only
        // because each run has its own process, where no earlier trial has raised it.
        return numbers{peak_resident_memory() - before};
    };
    const row line{.work = title("Growth with 1 GiB unread", route, way), .shown_in = mebibytes, .at_most = 32};
    return {{line}, run, plan.slow_runs};
}

trial first_byte(const effort& plan, const path& route) {
    const auto run = [=] {
        rig setup(route);
        // The test bed is already up here, but the library is not: setup.open() adds the first
        // session, which initialises it, and so that time counts.
        const auto start = clock::now();
        connection through = setup.open();
        carry(through, direction::to_application, 1);
        return numbers{seconds_since(start)};
    };
    // Without a limit or a reference this row is only reported and never missed.
    return {{{.work = title("From init to the first byte", route), .shown_in = milliseconds}}, run, plan.runs};
}

}  // namespace

// Nothing runs here. The order of the calls below is the order of the table, and the distant and
// the many-connection trials are made for punched paths only.
std::vector<trial> all_trials(const effort& plan) {
    std::vector<path> punched;
    std::copy_if(paths.begin(), paths.end(), std::back_inserter(punched), std::mem_fn(&path::punched));

    std::vector<trial> trials;
    const auto add = [&](const auto& routes, auto make) {
        for (const path& route : routes) trials.push_back(make(plan, route));
    };
    // Whatever follows the maker is passed on after the direction; distant_bulk gets its link this
    // way.
    const auto add_both_ways = [&](const auto& routes, auto make, const auto&... more) {
        for (const path& route : routes) {
            for (const direction way : directions) trials.push_back(make(plan, route, way, more...));
        }
    };
    add_both_ways(paths, bulk);
    add_both_ways(punched, distant_bulk, distant);
    add_both_ways(punched, distant_bulk, distant_and_lossy);
    add(paths, round_trip);
    add(punched, many_connections);
    add(paths, many_sessions);
    add_both_ways(paths, stalled_side);
    add(paths, first_byte);
    return trials;
}

}  // namespace bench
