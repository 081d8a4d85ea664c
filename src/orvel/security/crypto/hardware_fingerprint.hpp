#pragma once
// The machine fingerprint: 32 bytes (a raw SHA-256 digest) that bind a
// store's key envelope to this machine and to the store itself. Up to three
// identity values of the machine (system-board UUID, disk serial, processor
// id) and the store's instance UUID are hashed in a fixed, length-prefixed
// layout: one entry per name, names in ascending code-point order, each entry
//
//   u32le(len(name)) name u32le(len(value)) value       (UTF-8, no separators)
//
// A probe that cannot run or finds nothing leaves its value empty; the empty
// value is hashed like any other. A probe ended by a signal found out
// nothing either way, so no fingerprint is made then (ProbeInterrupted when
// the signal is this process's interrupt, ProbeFailed otherwise): one made
// without its value would not be made again at the next start. Windows and Linux are known; any other
// system gets empty hardware values and a warning. Nothing is cached: every
// call probes the machine anew. Logger: orvel.security.crypto.hardware_fingerprint.
//
// The probes run against a ProbeSystem: the operating system's name, the
// filesystem root under which identity files are read, and the runner of the
// probe commands. Tests give a fake root and runner; the default is this
// machine (programs found in the system folders, never through PATH).
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/base/errors.hpp"
#include "orvel/base/ordered_map.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/security/crypto/bytes.hpp"

namespace orvel::security::crypto {

inline constexpr std::string_view COMPONENT_MOTHERBOARD_UUID = "motherboard_uuid";
inline constexpr std::string_view COMPONENT_DISK_SERIAL = "disk_serial";
inline constexpr std::string_view COMPONENT_CPU_ID = "cpu_id";
inline constexpr std::string_view COMPONENT_INSTANCE_UUID = "instance_uuid";
// The four names in ascending order.
inline constexpr std::array<std::string_view, 4> ALL_COMPONENTS = {COMPONENT_CPU_ID, COMPONENT_DISK_SERIAL,
                                                                   COMPONENT_INSTANCE_UUID,
                                                                   COMPONENT_MOTHERBOARD_UUID};

// A probe command was ended by the interrupt (Ctrl+C, SIGTERM or SIGHUP that
// this process takes): the command that needed the fingerprint ends as
// interrupted.
class ProbeInterrupted : public platform::Interrupted {
 public:
  explicit ProbeInterrupted(const std::string& message) : platform::Interrupted(message) {}
};

// A probe command was ended by a signal that is not this process's interrupt
// (SIGKILL, or a stop signal sent to the probe alone that this process does
// not take): what it would have found is unknown, so no fingerprint is made.
class ProbeFailed : public base::Error {
 public:
  using base::Error::Error;
};

// Component name -> value, in insertion order. A component that was not found
// keeps its name with the empty text.
using ComponentMap = base::OrderedMap<std::string, std::string>;
using Fingerprint = std::array<std::uint8_t, 32>;

// Runs one probe command: args[0] is the program, the rest its arguments.
// Throws (platform::ProcessError, platform::ProcessTimeout) when the program
// cannot be found or started, or does not end in time.
using ProbeRunner =
    std::function<platform::ProgramRun(const std::vector<std::string>& args, std::chrono::seconds timeout)>;

struct ProbeSystem {
  std::string os_name;                      // lower case; empty: this system's own
  std::filesystem::path root = "/";         // identity files are read below it
  ProbeRunner run;                          // empty: platform::run_system_program
};

// This machine's three hardware components with "instance_uuid" added, hashed.
Fingerprint collect_and_hash(std::string_view instance_uuid, const ProbeSystem& system = {});
// Recomputes the fingerprint (from `collector`'s map when given, which then
// gets "instance_uuid" set, else from this machine) and compares it in
// constant time with `stored_hash`, which may be the fingerprint itself or
// its record form (fingerprint_record). Other lengths compare unequal.
bool verify_fingerprint(ByteView stored_hash, std::string_view instance_uuid,
                        const std::function<ComponentMap()>& collector = {}, const ProbeSystem& system = {});
// motherboard_uuid, disk_serial, cpu_id, in that order.
ComponentMap collect_hardware_ids(const ProbeSystem& system = {});
// SHA-256 of the layout above over every name of `components`.
Fingerprint compute_fingerprint_hash(const ComponentMap& components);

// What a store records of the fingerprint its key envelope is bound to: the
// SHA-256 of a fixed label and the fingerprint, each length-prefixed. The
// fingerprint is an input of the key-encryption key, so it is never stored
// itself; the record only lets a tool tell whether a store was bound on this
// machine.
inline constexpr std::string_view FINGERPRINT_RECORD_LABEL = "orvel:machine-fingerprint:record:v1";
Fingerprint fingerprint_record(ByteView fingerprint);

namespace detail {
// One probe command: its standard output stripped when it exits with 0, the
// empty text otherwise; a failure to run is logged at debug level. Throws
// ProbeInterrupted when the interrupt ended it or its wait (the flag is up),
// ProbeFailed when another signal ended it.
std::string run_probe_command(const ProbeSystem& system, const std::vector<std::string>& args,
                              std::chrono::seconds timeout = std::chrono::seconds(10));
// The second non-blank line of a one-column wmic query, trimmed.
std::string parse_wmic_output(std::string_view output);
// An identity file below the root, trimmed; placeholders and read errors give "".
std::string read_sys_file(const ProbeSystem& system, std::string_view path);
// A disk identity from the entry names of /dev/disk/by-id.
std::string parse_disk_by_id(const ProbeSystem& system);
// 16 upper-case hex digits digested from /proc/cpuinfo, or "".
std::string parse_cpuinfo_id(const ProbeSystem& system);
ComponentMap collect_windows(const ProbeSystem& system);
ComponentMap collect_linux(const ProbeSystem& system);
}  // namespace detail

}  // namespace orvel::security::crypto
