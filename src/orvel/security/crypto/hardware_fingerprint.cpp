/*
 * Probes the machine for board, disk and processor identities and hashes them with the store's
 * instance UUID. collect_hardware_ids() picks a collector by system name; the Linux one moves from
 * source to source until a value is non-empty. File readers turn errors into the empty text, while
 * interrupted or killed probe commands throw through to the caller. Hashing sorts by name, so the
 * order in which components were inserted does not matter. Changing the order of sources, the
 * trimming or the placeholder lists can change the value chosen on a machine, and with it the
 * fingerprint.
 */
#include "orvel/security/crypto/hardware_fingerprint.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "orvel/base/digest.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/platform/console.hpp"

namespace orvel::security::crypto {

namespace fs = std::filesystem;

namespace {

const base::Logger& fingerprint_logger() {
  static const base::Logger& log = base::get_logger("orvel.security.crypto.hardware_fingerprint");
  return log;
}

// Both lists are compared with lower-cased values, so their entries must be written in lower case.
constexpr std::string_view kFilePlaceholders[] = {"", "not specified", "to be filled by o.e.m.", "default string",
                                                  "00000000-0000-0000-0000-000000000000"};
constexpr std::string_view kDmidecodeUuidPlaceholders[] = {"not specified",
                                                           "00000000-0000-0000-0000-000000000000"};

template <std::size_t N>
bool is_one_of(std::string_view value, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), value) != std::end(set);
}

// Python's repr of a list of texts: ['a', 'b'].
std::string list_repr(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + base::py_repr(items[i]);
  return out + "]";
}

// relative_path() drops the leading slash. Without that, the absolute right-hand side would
// replace the root: with root /tmp/r, /etc/machine-id must become /tmp/r/etc/machine-id.
fs::path below_root(const ProbeSystem& system, std::string_view path) {
  return system.root / fs::path(path).relative_path();
}

// Whether `name` ends in "-part" and one or more decimal digits.
bool is_partition_name(std::string_view name) {
  // For "ata-X-part12" two digits are counted and "ata-X-part" remains, so it is a partition;
  // "ata-X-part" itself has no digit and is not.
  std::size_t digits = 0;
  while (digits < name.size() && name[name.size() - 1 - digits] >= '0' && name[name.size() - 1 - digits] <= '9') {
    ++digits;
  }
  return digits > 0 && name.substr(0, name.size() - digits).ends_with("-part");
}

// The entry names of a directory sorted by code point; nothing on an error.
std::optional<std::vector<std::string>> sorted_entries(const fs::path& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  // The error_code forms keep a failed open or a failed step from throwing. Either one ends the
  // loop with ec set, and the names read so far are dropped rather than returned as a partial
  // list.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return std::nullopt;
  // Directory order is unspecified; sorting makes the choice among the same entries repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// Writes the low 32 bits with the least significant byte first, whatever the byte order of the
// host: 13 becomes 0D 00 00 00 in hex.
void put_u32le(std::string& out, std::size_t n) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
}

}  // namespace

namespace detail {

std::string run_probe_command(const ProbeSystem& system, const std::vector<std::string>& args,
                              std::chrono::seconds timeout) {
  platform::ProgramRun run;
  try {
    run = system.run ? system.run(args, timeout) : platform::run_system_program(args, timeout);
  } catch (const std::exception& e) {
    // A wait for the probe that the interrupt ended, in whatever way it
    // failed: its value is unknown.
    if (platform::interrupt_requested())
      throw ProbeInterrupted("the hardware probe " + list_repr(args) + " was interrupted");
    fingerprint_logger()->debug("Hardware probe command failed: {} -> {}", list_repr(args), e.what());
    return {};
  }
  // A probe that ran while the interrupt came, however it ended, may not have
  // found what it would have found.
  if (platform::interrupt_requested() || platform::counts_as_interrupt(run.exit_code))
    throw ProbeInterrupted("the hardware probe " + list_repr(args) + " was interrupted");
  if (run.exit_code == platform::EXIT_NOT_READ)
    throw ProbeFailed("the hardware probe " + list_repr(args) + " ended, but how it ended could not be read");
  // A negative exit code carries the signal number: -9 is reported as signal 9.
  if (run.exit_code < 0)
    throw ProbeFailed("the hardware probe " + list_repr(args) + " was ended by " +
                      platform::stop_signal_name(-run.exit_code));
  // An ordinary non-zero exit counts as nothing found, which lets the collector go on to its next
  // source.
  if (run.exit_code != 0) return {};
  return std::string(base::py_strip(run.out));
}

std::string parse_wmic_output(std::string_view output) {
  std::vector<std::string_view> rows;
  for (std::string_view line : base::split_line_ends(output)) {
    line = base::py_strip(line);
    if (!line.empty()) rows.push_back(line);
  }
  // The first non-blank row is the column header: "UUID", a blank line and "ABC" give "ABC", and a
  // header alone gives the empty text. When several values are listed, the first is taken.
  return rows.size() >= 2 ? std::string(rows[1]) : std::string();
}

std::string read_sys_file(const ProbeSystem& system, std::string_view path) {
  std::error_code ec;
  const fs::path file = below_root(system, path);
  if (!fs::is_regular_file(file, ec)) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream content;
  // For an empty file this insertion sets the fail bit on content, not on in; the text stays empty
  // and the function returns the empty text.
  content << in.rdbuf();
  if (in.bad()) return {};
  // Bytes that are not UTF-8 read as U+FFFD, as the system's text decoding would.
  const std::string text = base::to_utf8(base::to_u32(content.str()));
  const std::string trimmed(base::py_strip(text));
  // Only the comparison is lower-cased; the value is returned in the case the file has.
  if (is_one_of(base::py_lower(trimmed), kFilePlaceholders)) return {};
  return trimmed;
}

std::string parse_disk_by_id(const ProbeSystem& system) {
  std::error_code ec;
  const fs::path dir = below_root(system, "/dev/disk/by-id");
  if (!fs::is_directory(dir, ec)) return {};
  const auto names = sorted_entries(dir);
  if (!names) return {};
  // The first match in sorted order wins, not the first prefix in the test below. The whole entry
  // name is returned, prefix included.
  for (const std::string& name : *names) {
    if (is_partition_name(name) || name.starts_with("dm-") || name.starts_with("lvm-")) continue;
    if (name.starts_with("ata-") || name.starts_with("nvme-") || name.starts_with("scsi-") ||
        name.starts_with("wwn-")) {
      return name;
    }
  }
  // The fallback reads the directory again and accepts any name that is not a partition, so "dm-"
  // and "lvm-" entries, skipped above, can be chosen here.
  const auto again = sorted_entries(dir);
  if (!again) return {};
  for (const std::string& name : *again) {
    if (!is_partition_name(name)) return name;
  }
  return {};
}

std::string parse_cpuinfo_id(const ProbeSystem& system) {
  const std::string content = read_sys_file(system, "/proc/cpuinfo");
  if (content.empty()) return {};
  static constexpr std::string_view kKeys[] = {"vendor_id", "cpu family", "model", "model name", "stepping"};
  std::vector<std::pair<std::string, std::string>> found;
  for (std::string_view line : base::split_line_ends(content)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Stripping removes the tabs before the colon, and the match is on the whole key, so "model"
    // and "model name" stay separate.
    const std::string key(base::py_strip(line.substr(0, colon)));
    if (!is_one_of(key, kKeys)) continue;
    // /proc/cpuinfo can repeat its keys for each logical processor. Only the first value of a key
    // is kept, so repeated blocks do not alter the digest.
    if (std::any_of(found.begin(), found.end(), [&](const auto& kv) { return kv.first == key; })) continue;
    found.emplace_back(key, std::string(base::py_strip(line.substr(colon + 1))));
  }
  if (found.empty()) return {};
  // Sorting by key makes the composite independent of line order, for example "cpu
  // family=6|model=85|stepping=7".
  std::sort(found.begin(), found.end());
  std::string composite;
  for (std::size_t i = 0; i < found.size(); ++i) {
    composite += (i ? "|" : "") + found[i].first + "=" + found[i].second;
  }
  return base::ascii_upper(base::sha256_hex(composite).substr(0, 16));
}

ComponentMap collect_windows(const ProbeSystem& system) {
  ComponentMap components;
  components.insert_or_assign(std::string(COMPONENT_MOTHERBOARD_UUID),
                              parse_wmic_output(run_probe_command(system, {"wmic", "csproduct", "get", "UUID"})));
  components.insert_or_assign(std::string(COMPONENT_DISK_SERIAL),
                              parse_wmic_output(run_probe_command(system, {"wmic", "diskdrive", "get", "SerialNumber"})));
  components.insert_or_assign(std::string(COMPONENT_CPU_ID),
                              parse_wmic_output(run_probe_command(system, {"wmic", "cpu", "get", "ProcessorId"})));
  return components;
}

ComponentMap collect_linux(const ProbeSystem& system) {
  // System board: dmidecode, the DMI file, then the machine-id files.
  std::string board = run_probe_command(system, {"dmidecode", "-s", "system-uuid"});
  // dmidecode can exit with 0 and still print a placeholder; clearing it lets the files below be
  // tried.
  if (!board.empty() && is_one_of(base::py_lower(board), kDmidecodeUuidPlaceholders)) board.clear();
  for (std::string_view file : {"/sys/class/dmi/id/product_uuid", "/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (!board.empty()) break;
    board = read_sys_file(system, file);
  }

  // Disk: sysfs serials, lsblk, the by-id names, then udevadm properties.
  std::string disk;
  // The device order decides which serial is used when several disks have one, so reordering it
  // can change the fingerprint.
  for (std::string_view device : {"nvme0n1", "sda", "vda", "xvda"}) {
    disk = read_sys_file(system, "/sys/block/" + std::string(device) + "/device/serial");
    if (!disk.empty()) break;
  }
  if (disk.empty()) {
    const std::string out = run_probe_command(system, {"lsblk", "-dno", "SERIAL"});
    for (std::string_view line : base::split_line_ends(out)) {
      line = base::py_strip(line);
      if (!line.empty()) {
        disk = std::string(line);
        break;
      }
    }
  }
  if (disk.empty()) disk = parse_disk_by_id(system);
  if (disk.empty()) {
    for (std::string_view device : {"sda", "nvme0n1", "vda"}) {
      std::error_code ec;
      const std::string node = "/dev/" + std::string(device);
      // A device node that does not exist is passed over without starting udevadm for it.
      if (!fs::exists(below_root(system, node), ec)) continue;
      const std::string out =
          run_probe_command(system, {"udevadm", "info", "--query=property", "--name=" + node});
      for (std::string_view line : base::split_line_ends(out)) {
        // The short serial has priority wherever it stands: it overwrites an ID_SERIAL seen
        // earlier and ends the scan. ID_SERIAL only fills a value that is still empty, and its "="
        // keeps it from matching the short form's line.
        if (line.starts_with("ID_SERIAL_SHORT=")) {
          disk = std::string(base::py_strip(line.substr(line.find('=') + 1)));
          break;
        }
        if (line.starts_with("ID_SERIAL=") && disk.empty()) {
          disk = std::string(base::py_strip(line.substr(line.find('=') + 1)));
        }
      }
      if (!disk.empty()) break;
    }
  }

  // Processor: dmidecode, then a digest of /proc/cpuinfo.
  std::string cpu = run_probe_command(system, {"dmidecode", "-s", "processor-id"});
  if (cpu.empty()) cpu = parse_cpuinfo_id(system);

  ComponentMap components;
  components.insert_or_assign(std::string(COMPONENT_MOTHERBOARD_UUID), std::move(board));
  components.insert_or_assign(std::string(COMPONENT_DISK_SERIAL), std::move(disk));
  components.insert_or_assign(std::string(COMPONENT_CPU_ID), std::move(cpu));
  return components;
}

}  // namespace detail

ComponentMap collect_hardware_ids(const ProbeSystem& system) {
  // A name given by the caller is lower-cased first, so "Linux" selects the Linux collector too.
  const std::string os = system.os_name.empty() ? platform::os_name() : base::ascii_lower(system.os_name);
  ComponentMap components;
  if (os == "windows") {
    components = detail::collect_windows(system);
  } else if (os == "linux") {
    components = detail::collect_linux(system);
  } else {
    fingerprint_logger()->warn(
        "[SEC-3] Unsupported platform '{}' for hardware fingerprint -- using empty components (fingerprint will "
        "be instance-UUID only)",
        os);
    // The names are kept with empty values, so the hash input has the same entries as on a known
    // system.
    for (std::string_view name : {COMPONENT_MOTHERBOARD_UUID, COMPONENT_DISK_SERIAL, COMPONENT_CPU_ID}) {
      components.insert_or_assign(std::string(name), "");
    }
  }
  std::vector<std::string> found, missing;
  // Only component names go to the log, not their values, which identify the machine and feed the
  // fingerprint.
  for (const auto& [name, value] : components) (value.empty() ? missing : found).push_back(name);
  if (!found.empty()) fingerprint_logger()->debug("[SEC-3] HW fingerprint components found: {}", list_repr(found));
  if (!missing.empty()) {
    fingerprint_logger()->debug("[SEC-3] HW fingerprint components missing: {}", list_repr(missing));
  }
  return components;
}

Fingerprint compute_fingerprint_hash(const ComponentMap& components) {
  std::vector<std::pair<std::string, std::string>> entries = components.items();
  // std::string compares bytes as unsigned values, which for UTF-8 is code-point order. Names are
  // unique in the map, so the result has no ties.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string input;
  for (const auto& [name, value] : entries) {
    // The lengths keep different maps from giving the same input: name "a" with value "bc" and
    // name "ab" with value "c" would both read "abc" without them.
    put_u32le(input, name.size());
    input += name;
    put_u32le(input, value.size());
    input += value;
  }
  return base::sha256(input);
}

Fingerprint collect_and_hash(std::string_view instance_uuid, const ProbeSystem& system) {
  ComponentMap components = collect_hardware_ids(system);
  // The UUID is added after probing, so it enters the hash even when the hardware values are all
  // empty.
  components.insert_or_assign(std::string(COMPONENT_INSTANCE_UUID), std::string(instance_uuid));
  return compute_fingerprint_hash(components);
}

Fingerprint fingerprint_record(ByteView fingerprint) {
  std::string input;
  put_u32le(input, FINGERPRINT_RECORD_LABEL.size());
  input += FINGERPRINT_RECORD_LABEL;
  // The size is taken from the view, not assumed: a 32-byte fingerprint is preceded by 20 00 00 00
  // in hex.
  put_u32le(input, fingerprint.size());
  input += fingerprint.str();
  return base::sha256(input);
}

bool verify_fingerprint(ByteView stored_hash, std::string_view instance_uuid,
                        const std::function<ComponentMap()>& collector, const ProbeSystem& system) {
  // ProbeInterrupted and ProbeFailed pass through from here, so a probe that was cut short is not
  // reported as a mismatch.
  ComponentMap components = collector ? collector() : collect_hardware_ids(system);
  // Replaces an instance UUID the collector may have put in its map; the argument decides.
  components.insert_or_assign(std::string(COMPONENT_INSTANCE_UUID), std::string(instance_uuid));
  const Fingerprint fingerprint = compute_fingerprint_hash(components);
  const Fingerprint record = fingerprint_record(fingerprint);
  // Both forms are compared every time, so the time taken tells nothing.
  const bool as_fingerprint = constant_time_equal(stored_hash, fingerprint);
  const bool as_record = constant_time_equal(stored_hash, record);
  // The bitwise form joins the two results without the short-circuit of a logical or.
  return as_fingerprint | as_record;
}

}  // namespace orvel::security::crypto
