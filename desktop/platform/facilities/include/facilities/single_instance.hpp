#pragma once
// One running copy per user session. The first copy owns a well-known name on
// the session bus and serves one method under it; a later copy finds the name
// taken, hands its command line to that method and ends.

#include "base/result.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvanta::single_instance {

inline constexpr std::string_view kInterface = "org.SingleInstance.DBus";
inline constexpr std::string_view kMethod = "ExecuteCallback";

struct BusNames {
    std::string bus_name;     // "<identifier>.SingleInstance"
    std::string object_path;  // "/" + the bus name, each "." as "/", then each "-" as "_"
};

[[nodiscard]] BusNames names_for(std::string_view identifier);

// The working directory as the running copy is told it: empty when it cannot
// be read or is not valid UTF-8.
[[nodiscard]] std::string working_directory();

// What a later copy handed over: its arguments, the program path first, and
// its working directory. Runs on the service's own thread.
using Callback = std::function<void(std::vector<std::string> args, std::string cwd)>;

// The running copy's side: owns the name and serves the method on a thread of
// its own, so a call is answered even while the UI thread is busy.
class Service {
public:
    struct Impl;
    explicit Service(std::unique_ptr<Impl> impl);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Gives the name up and stops serving; a later start can own it at once.
    // Safe to call more than once.
    void release();

private:
    std::unique_ptr<Impl> impl_;
};

// Another copy owns the name; it was called and the call has ended (its
// outcome is of no interest to a copy that is about to end anyway).
struct HandedOver {};

// The session bus could not be used; the copy goes on without the service.
struct Unavailable {
    std::string error;
};

using Start = std::variant<std::unique_ptr<Service>, HandedOver, Unavailable>;

// Asks for the name on the session bus, neither replacing an owner nor
// letting a later copy replace us. When we get it, `callback` is served;
// when another copy has it, that copy is called with `args` and `cwd`.
// Arguments that are not UTF-8 travel with each bad sequence as U+FFFD: a
// bus string must be UTF-8.
[[nodiscard]] Start start(const BusNames& names, const std::vector<std::string>& args, const std::string& cwd,
                          Callback callback);

}  // namespace corvanta::single_instance
