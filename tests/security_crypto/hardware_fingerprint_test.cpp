#include <csignal>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvel/base/digest.hpp"
#include "orvel/platform/process.hpp"
#include "orvel/security/crypto/hardware_fingerprint.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/signals.hpp"
#include "support/in_child.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace crypto = orvel::security::crypto;
namespace detail = orvel::security::crypto::detail;
using orvel::testing::LogCapture;
using orvel::testing::TempDir;

std::string hex(const crypto::Fingerprint& f) { return orvel::base::hex_encode(f.data(), f.size()); }

// A probe runner answering from a table keyed by the joined arguments; an
// unknown command is a program that cannot be found. Records every call.
struct FakeRunner {
  std::map<std::string, orvel::platform::ProgramRun> answers;
  std::vector<std::string> calls;

  crypto::ProbeRunner runner() {
    return [this](const std::vector<std::string>& args, std::chrono::seconds) {
      std::string key;
      for (const auto& a : args) key += (key.empty() ? "" : " ") + a;
      calls.push_back(key);
      auto it = answers.find(key);
      if (it == answers.end()) {
        throw orvel::platform::ProcessError("[Errno 2] No such file or directory: '" + args[0] + "'", 2);
      }
      return it->second;
    };
  }
};

crypto::ProbeSystem linux_on(const TempDir& root, FakeRunner& runner) {
  return crypto::ProbeSystem{"linux", root.path(), runner.runner()};
}

crypto::ComponentMap map_of(std::initializer_list<std::pair<std::string, std::string>> items) {
  crypto::ComponentMap m;
  for (const auto& [k, v] : items) m.insert_or_assign(k, v);
  return m;
}

TEST(HardwareFingerprint, KnownAnswerOfTheHashLayout) {
  // Unsupported system, instance id "abc": the 81-byte input of four entries.
  LogCapture logs;
  FakeRunner runner;
  const crypto::ProbeSystem plan9{"plan9", "/nonexistent", runner.runner()};
  const auto fp = crypto::collect_and_hash("abc", plan9);
  EXPECT_EQ(hex(fp), "49eb8f9b127c3edc4223e65af02f93a2f8e622454aae154791e6b8bb3dc61da5");
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_EQ(logs.count(spdlog::level::warn, "[SEC-3] Unsupported platform 'plan9' for hardware fingerprint"), 1u);
  EXPECT_EQ(logs.count("HW fingerprint components missing: ['motherboard_uuid', 'disk_serial', 'cpu_id']"), 1u);

  // Insertion order does not matter; the empty map hashes the empty input.
  EXPECT_EQ(crypto::compute_fingerprint_hash(map_of({{"b", "2"}, {"a", "1"}})),
            crypto::compute_fingerprint_hash(map_of({{"a", "1"}, {"b", "2"}})));
  EXPECT_EQ(hex(crypto::compute_fingerprint_hash({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HardwareFingerprint, LinuxBoardChainSkipsPlaceholders) {
  TempDir root;
  FakeRunner runner;
  root.write("sys/class/dmi/id/product_uuid", "To Be Filled By O.E.M.\n");
  root.write("etc/machine-id", "\n");
  root.write("var/lib/dbus/machine-id", "  0123abcd  \n");
  const auto ids = crypto::collect_hardware_ids(linux_on(root, runner));
  EXPECT_EQ(*ids.find("motherboard_uuid"), "0123abcd");
  EXPECT_EQ(ids.keys(), (std::vector<std::string>{"motherboard_uuid", "disk_serial", "cpu_id"}));

  // dmidecode's own answer drops only its two placeholders.
  runner.answers["dmidecode -s system-uuid"] = {0, "To Be Filled By O.E.M.\n", ""};
  EXPECT_EQ(*crypto::collect_hardware_ids(linux_on(root, runner)).find("motherboard_uuid"), "To Be Filled By O.E.M.");
  runner.answers["dmidecode -s system-uuid"] = {0, "00000000-0000-0000-0000-000000000000", ""};
  EXPECT_EQ(*crypto::collect_hardware_ids(linux_on(root, runner)).find("motherboard_uuid"), "0123abcd");
  // A probe that exits non-zero gives nothing and logs nothing.
  runner.answers["dmidecode -s system-uuid"] = {1, "4C4C4544-0042", ""};
  LogCapture logs;
  EXPECT_EQ(detail::run_probe_command(linux_on(root, runner), {"dmidecode", "-s", "system-uuid"}), "");
  EXPECT_EQ(logs.count("Hardware probe command failed"), 0u);
}

TEST(HardwareFingerprint, DiskByIdOrderAndSecondPass) {
  TempDir root;
  FakeRunner runner;
  const auto sys = linux_on(root, runner);
  for (const char* name : {"wwn-0x5000-part1", "dm-name-root", "lvm-pv-uuid-x", "usb-Stick_1", "ata-Samsung_SSD_1",
                           "ata-Samsung_SSD_1-part2", "Zeta"}) {
    root.write(std::string("dev/disk/by-id/") + name, "");
  }
  EXPECT_EQ(detail::parse_disk_by_id(sys), "ata-Samsung_SSD_1");
  std::filesystem::remove(root / "dev/disk/by-id/ata-Samsung_SSD_1");
  // No ata-, nvme-, scsi- or wwn- whole disk: the first non-partition name by
  // code point, upper case first.
  EXPECT_EQ(detail::parse_disk_by_id(sys), "Zeta");
  std::filesystem::remove(root / "dev/disk/by-id/Zeta");
  EXPECT_EQ(detail::parse_disk_by_id(sys), "dm-name-root");
  EXPECT_EQ(detail::parse_disk_by_id(crypto::ProbeSystem{"linux", root / "none", runner.runner()}), "");
}

TEST(HardwareFingerprint, DiskChainSerialFilesLsblkAndUdevadm) {
  TempDir root;
  FakeRunner runner;
  root.write("sys/block/sda/device/serial", "SDA-SERIAL\n");
  root.write("sys/block/nvme0n1/device/serial", "NVME-SERIAL\n");
  EXPECT_EQ(*crypto::collect_hardware_ids(linux_on(root, runner)).find("disk_serial"), "NVME-SERIAL");

  TempDir bare;
  FakeRunner probes;
  probes.answers["lsblk -dno SERIAL"] = {0, "\n   \n", ""};
  bare.write("dev/sda", "");
  bare.write("dev/vda", "");
  probes.answers["udevadm info --query=property --name=/dev/sda"] = {
      0, "DEVNAME=/dev/sda\nID_SERIAL=WDC_WD10_LONG\nID_SERIAL_SHORT= WD-SHORT \nID_SERIAL_SHORT=later\n", ""};
  EXPECT_EQ(*crypto::collect_hardware_ids(linux_on(bare, probes)).find("disk_serial"), "WD-SHORT");
  // nvme0n1 has no device node, so it is never asked; sda before vda.
  for (const auto& call : probes.calls) EXPECT_EQ(call.find("nvme0n1"), std::string::npos) << call;

  probes.answers["udevadm info --query=property --name=/dev/sda"] = {0, "ID_SERIAL=ONLY_LONG\n", ""};
  EXPECT_EQ(*crypto::collect_hardware_ids(linux_on(bare, probes)).find("disk_serial"), "ONLY_LONG");
  probes.answers["lsblk -dno SERIAL"] = {0, "\n  S3Z1NB0K  \nOTHER\n", ""};
  EXPECT_EQ(*crypto::collect_hardware_ids(linux_on(bare, probes)).find("disk_serial"), "S3Z1NB0K");
}

TEST(HardwareFingerprint, CpuinfoDigest) {
  TempDir root;
  FakeRunner runner;
  root.write("proc/cpuinfo",
             "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 142\n"
             "model name\t: Intel(R) Core(TM) i7: 8650U\nstepping\t: 10\nflags\t\t: fpu\n\n"
             "processor\t: 1\nvendor_id\t: OtherVendor\nmodel\t\t: 999\n");
  EXPECT_EQ(detail::parse_cpuinfo_id(linux_on(root, runner)), "638DC3A29F90BD53");
  // A listed key with nothing after its colon still counts.
  root.write("proc/cpuinfo", "vendor_id : AuthenticAMD\nmodel name :\n");
  EXPECT_EQ(detail::parse_cpuinfo_id(linux_on(root, runner)), "8139EE73CAD3FBDC");
  root.write("proc/cpuinfo", "processor : 0\nBogoMIPS : 48.00\n");
  EXPECT_EQ(detail::parse_cpuinfo_id(linux_on(root, runner)), "");
  // dmidecode's processor id wins, taken whole.
  runner.answers["dmidecode -s processor-id"] = {0, "A1 B2\nC3 D4\n", ""};
  EXPECT_EQ(*crypto::collect_hardware_ids(linux_on(root, runner)).find("cpu_id"), "A1 B2\nC3 D4");
}

TEST(HardwareFingerprint, WindowsProbesAndFailedPrograms) {
  FakeRunner runner;
  runner.answers["wmic csproduct get UUID"] = {0, "UUID  \r\r\n4C4C4544-0042  \r\r\n5555  \r\r\n", ""};
  runner.answers["wmic cpu get ProcessorId"] = {0, "ProcessorId\r\r\n", ""};
  LogCapture logs;
  const auto ids = crypto::collect_hardware_ids(crypto::ProbeSystem{"Windows", "/", runner.runner()});
  EXPECT_EQ(*ids.find("motherboard_uuid"), "4C4C4544-0042");
  EXPECT_EQ(*ids.find("disk_serial"), "");
  EXPECT_EQ(*ids.find("cpu_id"), "");
  EXPECT_EQ(logs.count(spdlog::level::debug,
                       "Hardware probe command failed: ['wmic', 'diskdrive', 'get', 'SerialNumber'] -> [Errno 2] No "
                       "such file or directory: 'wmic'"),
            1u)
      << logs.text();
  EXPECT_EQ(logs.count("HW fingerprint components found: ['motherboard_uuid']"), 1u);
  EXPECT_EQ(logs.count("HW fingerprint components missing: ['disk_serial', 'cpu_id']"), 1u);
  EXPECT_EQ(detail::parse_wmic_output(""), "");
  EXPECT_EQ(detail::parse_wmic_output("SerialNumber\n"), "");
}

// A probe that a signal ended found out nothing: no fingerprint is made (one
// without the value would not be made again). When the command takes that
// signal itself, the probe's death is the command's interrupt (the flag goes
// up for it); a signal it does not take (inherited as ignored, or SIGKILL)
// is the probe's failure. A probe that ran while the interrupt came, however
// it ended, counts as interrupted; one that failed on its own counts as "not
// found". Each case runs in a process of its own, with the command's
// handling of the stop signals.
TEST(HardwareFingerprint, AProbeEndedByASignalMakesNoFingerprint) {
  TempDir root;
  enum class Outcome { interrupted, failed, not_found };
  struct Case {
    const char* name;
    int ignored;  // inherited as ignored; 0: none
    int code;     // what the probe ended with
    bool flag_comes;  // the interrupt comes while the probe runs
    Outcome outcome;
    int status;  // the command's status afterwards: 128 + the flag's signal, 0 while it is down
  };
  const std::vector<Case> cases = {
      {"SIGINT", 0, -SIGINT, false, Outcome::interrupted, 130},
      {"SIGTERM", 0, -SIGTERM, false, Outcome::interrupted, 143},
      {"SIGHUP", 0, -SIGHUP, false, Outcome::interrupted, 129},
      {"SIGINT inherited as ignored", SIGINT, -SIGINT, false, Outcome::failed, 0},
      {"SIGTERM inherited as ignored", SIGTERM, -SIGTERM, false, Outcome::failed, 0},
      {"SIGHUP inherited as ignored", SIGHUP, -SIGHUP, false, Outcome::failed, 0},
      {"SIGKILL", 0, -SIGKILL, false, Outcome::failed, 0},
      {"an answer while the interrupt came", 0, 0, true, Outcome::interrupted, 130},
      {"a failure of its own", 0, 1, false, Outcome::not_found, 0},
      {"an end that could not be read", 0, orvel::platform::EXIT_NOT_READ, false, Outcome::failed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string probe = "['dmidecode', '-s', 'system-uuid']";
    const std::string failed =
        "the hardware probe " + probe +
        (c.code == orvel::platform::EXIT_NOT_READ ? std::string(" ended, but how it ended could not be read")
                                                  : " was ended by " + orvel::platform::stop_signal_name(-c.code));
    EXPECT_EQ(orvel::testing::status_of_child([&] {
                if (c.ignored != 0) ::signal(c.ignored, SIG_IGN);
                orvel::platform::install_interrupt_flag();
                const crypto::ProbeRunner runner = [&c](const std::vector<std::string>& args, std::chrono::seconds) {
                  const std::string key = args[0] + " " + args[1] + " " + args[2];
                  if (key == "dmidecode -s processor-id") return orvel::platform::ProgramRun{0, "CPU-1", ""};
                  if (key != "dmidecode -s system-uuid") throw orvel::platform::ProcessError("not here", 2);
                  if (c.flag_comes) orvel::platform::raise_interrupt_flag();
                  return orvel::platform::ProgramRun{c.code, "UUID-1", ""};
                };
                const crypto::ProbeSystem system{"linux", root.path(), runner};
                Outcome got;
                try {
                  const auto ids = crypto::collect_hardware_ids(system);
                  if (*ids.find("motherboard_uuid") != "" || *ids.find("cpu_id") != "CPU-1") return 101;
                  got = Outcome::not_found;
                } catch (const crypto::ProbeInterrupted& e) {
                  if (e.what() != "the hardware probe " + probe + " was interrupted") return 102;
                  got = Outcome::interrupted;
                } catch (const crypto::ProbeFailed& e) {
                  if (e.what() != failed) return 103;
                  got = Outcome::failed;
                }
                if (got != c.outcome) return 104 + static_cast<int>(got);
                return orvel::platform::interrupt_requested() ? orvel::platform::interrupted_exit_status() : 0;
              }),
              c.status);
  }
}

TEST(HardwareFingerprint, VerifyAcceptsTheFingerprintAndItsRecord) {
  auto collector = [] {
    return map_of({{"motherboard_uuid", "M"}, {"disk_serial", "D"}, {"cpu_id", "C"}, {"instance_uuid", "stale"}});
  };
  const auto fp = crypto::compute_fingerprint_hash(
      map_of({{"motherboard_uuid", "M"}, {"disk_serial", "D"}, {"cpu_id", "C"}, {"instance_uuid", "store-1"}}));
  EXPECT_TRUE(crypto::verify_fingerprint(fp, "store-1", collector));
  EXPECT_TRUE(crypto::verify_fingerprint(crypto::fingerprint_record(fp), "store-1", collector));
  EXPECT_FALSE(crypto::verify_fingerprint(fp, "store-2", collector));
  EXPECT_FALSE(crypto::verify_fingerprint(crypto::ByteView(fp.data(), 31), "store-1", collector));
  // The record does not reveal the fingerprint and differs from it.
  EXPECT_NE(crypto::fingerprint_record(fp), fp);
}

}  // namespace
