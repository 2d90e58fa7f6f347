/*
 * Tests reading a node's configuration from TOML and INI text, and finding its folder. Most tests
 * write a text into a temporary folder under a chosen name and load it, since the name takes part
 * in choosing the format: ".toml" and ".ini" decide it, while plain "config" is judged by its
 * content. Accepted texts are compared field by field or form against form; refused ones by a part
 * of the message, which usually names the line.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "telvane_std/config/config.hpp"
#include "temp_folder.hpp"

namespace config_test {

namespace fs = std::filesystem;
using telvane_std::config::Config;
using telvane_std::config::InterfaceConfig;
using telvane_std::config::load;

// googletest builds a new fixture for each test, so each has its own folder_. Within a test,
// writing the same name again replaces the earlier file.
class ConfigFiles : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& text) {
    const fs::path path = folder_.path() / name;
    // Binary mode keeps "\r\n" and stray bytes such as \xff as given. The unnamed stream is closed
    // at the end of this statement, so the text is in the file before load() opens it. Parent
    // folders are not created here.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // For texts that must be accepted. A refusal is thrown with the reader's message, which fails
  // the test and shows why, instead of going on with no configuration.
  Config read(const std::string& name, const std::string& text) {
    auto config = load(write(name, text));
    if (!config) throw std::runtime_error(config.error().message());
    return std::move(*config);
  }
  // For texts that must be refused. An accepted one gives "(accepted)", which contains none of the
  // expected messages, so the comparison fails with a readable reason.
  std::string refusal(const std::string& name, const std::string& text) {
    auto config = load(write(name, text));
    return config ? std::string("(accepted)") : config.error().message();
  }
  telvane_std::testing::TempFolder folder_;
};

// An empty file has no content to judge the format by, and both forms must then agree on the
// defaults.
TEST_F(ConfigFiles, EmptyFileIsTheDefaultWhateverItsName) {
  for (const char* name : {"config", "config.toml", "config.ini"}) {
    const Config config = read(name, "");
    EXPECT_EQ(config.telvane, telvane_std::config::TelvaneConfig{}) << name;
    // The comparison above would still hold if a default changed; these literals pin the values
    // themselves.
    EXPECT_EQ(config.telvane.instance_name, "default");
    EXPECT_EQ(config.telvane.flush_interval_secs, 3600u);
    EXPECT_TRUE(config.interfaces.empty());
  }
  EXPECT_TRUE(read("config", "# only a comment\n\n").interfaces.empty());
}

// The same settings written in both forms read the same, in the file's order.
TEST_F(ConfigFiles, BothFormsGiveTheSameModelInFileOrder) {
  // Besides the values, this text covers what the INI form tolerates: mixed line endings, indented
  // keys, a leading plus sign, and booleans as Yes, FALSE, on, no and True. A "#" after a value
  // belongs to the value, and only the first "=" of a line splits it, so the passphrase is "a =
  // b".
  const std::string ini =
      "[telvane]\r\n"
      "  share_instance = Yes\r\n"
      "flush_interval = +60\r\n"
      "enable_transport = FALSE\r\n"
      "instance_name = lab node\r\n"
      "[interfaces]\n"
      "[[Zeta Radio]]\n"
      "type = LoRaNodeInterface\n"
      "port = /dev/ttyUSB0 # not a comment\n"
      "frequency = 868000000\n"
      "bandwidth = 125000\n"
      "spreadingfactor = 7\n"
      "codingrate = 5\n"
      "txpower = -5\n"
      "flow_control = on\n"
      "airtime_limit_short = 2.5\n"
      "[[alpha]]\n"
      "type = TCPClientInterface\n"
      "enabled = no\n"
      "target_host = example.org\n"
      "target_port = 4242\n"
      "reconnect_interval = 7\n"
      "network_name = mesh\n"
      "passphrase = a = b\n"
      "ifac_size = 64\n"
      "[[serial line]]\n"
      "type = SerialInterface\n"
      "port = /dev/ttyS1\n"
      "baudrate = 57600\n"
      "csma_enabled = True\n";
  // Several keys are spelled differently from the INI text: shared_instance for share_instance,
  // spreading_factor for spreadingfactor, speed for baudrate, networkname for network_name.
  // ifac_size changes its unit as well: 8 bytes here, 64 bits there. The [logging] section has no
  // partner above and must not disturb the result.
  const std::string toml =
      "[telvane]\n"
      "shared_instance = true\n"
      "flush_interval_secs = 60\n"
      "enable_transport = false\n"
      "instance_name = \"lab node\"\n"
      "[logging]\n"
      "level = \"debug\"\n"
      "[interfaces.\"Zeta Radio\"]\n"
      "type = \"LoRaNodeInterface\"\n"
      "port = \"/dev/ttyUSB0 # not a comment\"\n"
      "frequency = 868000000\n"
      "bandwidth = 125000\n"
      "spreading_factor = 7\n"
      "coding_rate = 5\n"
      "tx_power = -5\n"
      "flow_control = true\n"
      "airtime_limit_short = 2.5\n"
      "[interfaces.alpha]\n"
      "type = \"TCPClientInterface\"\n"
      "enabled = false\n"
      "target_host = \"example.org\"\n"
      "target_port = 4242\n"
      "reconnect_interval_secs = 7\n"
      "networkname = \"mesh\"\n"
      "passphrase = \"a = b\"\n"
      "ifac_size = 8\n"
      "[interfaces.\"serial line\"]\n"
      "type = \"SerialInterface\"\n"
      "port = \"/dev/ttyS1\"\n"
      "speed = 57600\n"
      "csma_enabled = true\n";
  // Both go under the bare name "config", so the reader has to tell the forms apart by content
  // alone.
  const Config from_ini = read("config", ini);
  const Config from_toml = read("config", toml);
  EXPECT_EQ(from_ini.telvane, from_toml.telvane);
  EXPECT_EQ(from_ini.interfaces, from_toml.interfaces);
  // Fatal on a mismatch, as the lines below index into the list.
  ASSERT_EQ(from_toml.interfaces.size(), 3u);
  EXPECT_EQ(from_toml.interfaces[0].name, "Zeta Radio");  // file order, not key order
  EXPECT_EQ(from_toml.interfaces[1].name, "alpha");
  EXPECT_EQ(from_toml.interfaces[2].name, "serial line");
  // Equality alone would also hold if both readers made the same mistake, so chosen values are
  // checked against literals as well.
  EXPECT_TRUE(from_ini.telvane.shared_instance);
  EXPECT_EQ(from_ini.telvane.flush_interval_secs, 60u);
  EXPECT_FALSE(from_ini.telvane.enable_transport);
  const InterfaceConfig& radio = from_ini.interfaces[0].config;
  EXPECT_EQ(radio.port, "/dev/ttyUSB0 # not a comment");
  EXPECT_EQ(radio.tx_power, std::optional<std::int8_t>(-5));
  EXPECT_EQ(radio.airtime_limit_short, std::optional<double>(2.5));
  // Neither text sets a bitrate or multicast_loopback: the first falls back to a default, the
  // second stays unset.
  EXPECT_EQ(radio.bitrate, telvane_std::config::kDefaultBitrate);
  EXPECT_EQ(radio.multicast_loopback, std::nullopt);
  EXPECT_EQ(from_ini.interfaces[1].config.ifac_size, std::optional<std::uint64_t>(8));  // 64 bits
  EXPECT_EQ(from_ini.interfaces[1].config.passphrase, "a = b");
  // Same text, the name decides: ".toml" and ".ini" need no guessing.
  EXPECT_EQ(read("mesh.toml", toml).interfaces, from_toml.interfaces);
  EXPECT_EQ(read("mesh.ini", ini).interfaces, from_ini.interfaces);
}

// Two freedoms of TOML: airtime_limit_long is given as the integer 2 and must read as 2.0, and
// `interfaces` as one inline table must read like separate [interfaces.x] headers.
TEST_F(ConfigFiles, TomlAcceptsIntegersForRealsAndInlineTables) {
  const Config config = read("config.toml",
                             "interfaces = { a = { type = \"LoRaNodeInterface\", port = \"/dev/x\", frequency = 1, "
                             "bandwidth = 2, spreading_factor = 3, coding_rate = 4, airtime_limit_long = 2 } }\n");
  ASSERT_EQ(config.interfaces.size(), 1u);
  EXPECT_EQ(config.interfaces[0].config.airtime_limit_long, std::optional<double>(2.0));

  // Inline entries keep their order too.
  const Config inline_order =
      read("config.toml", "interfaces = { zz = { type = \"AutoInterface\" }, aa = { type = \"AutoInterface\" } }\n");
  ASSERT_EQ(inline_order.interfaces.size(), 2u);
  // "zz" is written first and sorts last, so a reader that went by key order would give "aa" here.
  EXPECT_EQ(inline_order.interfaces[0].name, "zz");
  EXPECT_EQ(inline_order.interfaces[1].name, "aa");
}

// Non-ASCII text where TOML allows it, in every kind of string and in
// comments, reads as written, also where a line-ending backslash runs into it.
TEST_F(ConfigFiles, NonAsciiTextInStringsAndCommentsReadsAsWritten) {
  // Covers each string form: a literal string, a quoted key in a header, a multi-line basic
  // string, a multi-line literal string and a basic string with escapes.
  const Config config = read("config.toml",
                             "# café\n"
                             "[telvane]  # é\n"
                             "instance_name = 'café \"ñ\" \\\\'\n"
                             "[interfaces.\"Zeta é\"]\n"
                             "type = \"AutoInterface\"\n"
                             "devices = \"\"\"wlan0, \\\n"
                             "    éth0\"\"\"\n"
                             "ignored_devices = '''\n"
                             "ñ'' 😀'''\n"
                             "group_id = \"\\u00e9 \\U0001F600 é\"\n");
  // A literal string has no escapes, so both backslashes stay in the value.
  EXPECT_EQ(config.telvane.instance_name, "café \"ñ\" \\\\");
  ASSERT_EQ(config.interfaces.size(), 1u);
  EXPECT_EQ(config.interfaces[0].name, "Zeta é");
  // The backslash at the end of the line removes the line break and the indentation after it,
  // which joins "wlan0, " directly to "éth0".
  EXPECT_EQ(config.interfaces[0].config.devices, "wlan0, éth0");
  // The line break right after the opening quotes is dropped, and two quotes in a row do not close
  // the string.
  EXPECT_EQ(config.interfaces[0].config.ignored_devices, "ñ'' 😀");
  EXPECT_EQ(config.interfaces[0].config.group_id, "é 😀 é");
}

// Texts that would make the TOML reader's parser assert or reach undefined
// behaviour are refused before it sees them, with the place of the fault.
TEST_F(ConfigFiles, TextsTheTomlParserCannotReadSafelyAreRefusedWithTheirPlace) {
  // Columns count characters, not bytes. In "a = '''é''''''" the string opens at column 5, é is
  // column 8 and the quotes after it start at column 9, though é takes two bytes. The last row has
  // no place, as text that is not valid UTF-8 is refused as a whole.
  const struct {
    const char* text;
    const char* refusal;
  } cases[] = {
      {"[\n", "line 1, column 2: expected a key in the table header"},
      {"[[ =\n", "line 1, column 4: expected a key in the table header"},
      {"[telvane]\n[ # x\n", "line 2, column 3: expected a key in the table header"},
      {"[interfaces.café]\ntype = \"AutoInterface\"\n", "line 1, column 16: unexpected character 'é'"},
      {"[telvane]\ninstance_name = é\n", "line 2, column 17: unexpected character 'é'"},
      {"[telvane]\nflush_interval_secs = 1 é\n", "line 2, column 25: unexpected character 'é'"},
      {"a = [}\n", "line 1, column 6: expected a value or ']' in an array, saw '}'"},
      {"a = [1,\n  }\n", "line 2, column 3: expected a value or ']' in an array, saw '}'"},
      {"a = 1979-05-27T\"\"\"07:32:0\n", "line 1, column 16: unexpected character '\"' in a value"},
      {"a = 1979-05-27Tz7:32:0\n", "line 1, column 5: invalid value '1979-05-27Tz7:32:0'"},
      {"a = \"\"\"x\\é\"\"\"\n", "line 1, column 9: invalid escape sequence '\\é'"},
      {"a = '''é''''''\n", "line 1, column 9: too many quotes close the literal string"},
      // A literal string rewritten right after a string would open a
      // multi-line one, and toml++ would take the next lines' headers apart.
      {"aa = \"\"'a\"é\n'a\"é\n'''\n[\"\" \"A]\n", "line 1, column 8: expected a comment or whitespace, saw '''"},
      {"a = \"x\"'é'\n", "line 1, column 8: expected a comment or whitespace, saw '''"},
      // And a quote right after it would join its closing run.
      {"a = ['''é'''\",}", "line 1, column 13: expected a comment or whitespace, saw '\"'"},
      {"a = 'é''x'\n", "line 1, column 8: expected a comment or whitespace, saw '''"},
      {"a = \"\xff\"\n", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    // Calls the parser directly, so no file or name is involved.
    auto config = telvane_std::config::parse_toml(c.text);
    // Fatal, because error() may be read only when there is no value; the first text accepted ends
    // the test.
    ASSERT_FALSE(config) << c.text;
    EXPECT_NE(config.error().message().find(c.refusal), std::string::npos)
        << c.text << ": " << config.error().message();
  }
  // What toml++ reads safely keeps its own messages.
  EXPECT_NE(refusal("config.toml", "[]\n").find("TOML parse error at line 1"), std::string::npos);
}

// Every one of these is a mistake a reader must not turn into a default.
TEST_F(ConfigFiles, MistakesAreRefusedWithTheirPlace) {
  // One text to refuse, with the file name that selects or leaves open its format.
  struct Case {
    const char* name;
    const char* text;
    const char* refusal;  // part of the message
  };
  // The first two rows hold the same text: under the bare name it must still be taken for TOML and
  // not fall through to the INI reader. Number rows sit outside the type's range: 70000 is above
  // 65535 for u16, and 128 is one above the i8 maximum. A place points at the value: in
  // "listen_port = 70000" it starts at column 15. In the closing rows each text supplies the key
  // the row before it lacked, so the missing keys are also reported in a fixed order.
  const Case cases[] = {
      // TOML, by name or by content.
      {"config.toml", "[telvane]\nenable_transport = False\n",
       "Failed to parse TOML config: TOML parse error at line 2"},
      {"config", "[telvane]\nenable_transport = False\n", "Failed to parse TOML config: TOML parse error at line 2"},
      {"config.toml", "[interfaces.a]\ntype = \"TCPServerInterface\"\nlisten_port = 70000\n",
       "line 3, column 15: invalid value: integer `70000`, expected u16"},
      {"config.toml", "[interfaces.a]\ntype = \"TCPServerInterface\"\nlisten_port = \"4242\"\n",
       "invalid type: string \"4242\", expected u16"},
      {"config.toml", "[interfaces.a]\ntype = \"UDPInterface\"\nspeed = -1\n", "expected u32"},
      {"config.toml", "[interfaces.a]\ntype = \"SerialInterface\"\ntx_power = 128\n", "expected i8"},
      {"config.toml", "[interfaces.a]\nport = \"/dev/x\"\n", "missing field `type`"},
      {"config.toml", "[interfaces.a]\ntype = \"TCPServerInterface\"\nlisten_prot = 1\n",
       "unknown field `listen_prot` in interface a"},
      {"config.toml", "[telvane]\nshare_instance = true\n", "unknown field `share_instance` in telvane"},
      {"config.toml", "[[interfaces]]\ntype = \"AutoInterface\"\n", "expected a map"},
      {"config.toml", "[interfaces.a]\ntype = \"TCPServerInterface\"\nlisten_port = 1\nlisten_port = 2\n", "line 4"},
      {"config.toml", "[interfaces.a]\ntype = \"TCPClientInterfac\"\n", "unsupported type \"TCPClientInterfac\""},
      // INI.
      {"config", "[telvane]\nshare_instance = Ture\n[[x]]\ntype = AutoInterface\n",
       "Failed to parse INI config: line 2: invalid value 'Ture' for share_instance, expected a boolean"},
      {"config.ini", "flush_interval = 5\n", "line 1: a setting outside any section"},
      {"config.ini", "[telvane]\nflush_interval = often\n", "line 2: invalid value 'often'"},
      {"config.ini", "[[a]]\ntype = SerialInterface\nspeed = 9600\nspeed = fast\n", "line 4: invalid value 'fast'"},
      {"config.ini", "[[a]]\ntype = TCPServerInterface\nlisten_port = 70000\n", "line 3: invalid value '70000'"},
      {"config.ini", "[[a]]\ntype = SerialInterface\ntx_power = 200\n", "expected i8"},
      {"config.ini", "[[a]]\ntype = SerialInterface\nport /dev/x\n", "line 3: 'port /dev/x' is not a key = value line"},
      {"config.ini", "[[a]]\ntype = SerialInterface\nprot = /dev/x\n", "line 3: unknown key 'prot'"},
      {"config.ini", "[[a]]\nport = /dev/x\n", "line 1: interface 'a': missing field `type`"},
      {"config.ini", "[[a]]\ntype = KISSInterface\n", "unsupported type 'KISSInterface'"},
      {"config.ini", "[[a]]\ntype = AutoInterface\n[[a]]\ntype = AutoInterface\n",
       "line 3: interface 'a' is defined twice"},
      {"config.ini", "[[a]]\ntype = AutoInterface\nifac_size = 12\n", "not a whole number of bytes"},
      // Entries the node could not start.
      {"config.ini", "[[a]]\ntype = TCPServerInterface\n", "TCPServerInterface requires listen_port"},
      {"config.ini", "[[a]]\ntype = TCPClientInterface\ntarget_port = 1\n", "TCPClientInterface requires target_host"},
      {"config.ini", "[[a]]\ntype = TCPClientInterface\ntarget_host = h\n", "TCPClientInterface requires target_port"},
      {"config.ini", "[[a]]\ntype = UDPInterface\n", "UDPInterface requires listen_port"},
      {"config.ini", "[[a]]\ntype = UDPInterface\nlisten_port = 1\n", "UDPInterface requires forward_ip"},
      {"config.ini", "[[a]]\ntype = UDPInterface\nlisten_port = 1\nforward_ip = ::1\n",
       "UDPInterface requires forward_port"},
      {"config.ini", "[[a]]\ntype = SerialInterface\n", "SerialInterface requires port"},
      {"config.ini", "[[a]]\ntype = LoRaNodeInterface\n", "LoRaNodeInterface requires port"},
      {"config.ini", "[[a]]\ntype = LoRaNodeInterface\nport = p\n", "LoRaNodeInterface requires frequency"},
      {"config.ini", "[[a]]\ntype = LoRaNodeInterface\nport = p\nfrequency = 1\n",
       "LoRaNodeInterface requires bandwidth"},
      {"config.ini", "[[a]]\ntype = LoRaNodeInterface\nport = p\nfrequency = 1\nbandwidth = 1\n",
       "LoRaNodeInterface requires spreading_factor"},
      {"config.ini", "[[a]]\ntype = LoRaNodeInterface\nport = p\nfrequency = 1\nbandwidth = 1\nspreading_factor = 7\n",
       "LoRaNodeInterface requires coding_rate"},
  };
  // Not fatal, so one run reports all rows that fail, each with its text and the message it gave.
  for (const Case& c : cases) {
    const std::string message = refusal(c.name, c.text);
    EXPECT_NE(message.find(c.refusal), std::string::npos) << c.name << " with\n" << c.text << "gave: " << message;
  }
}

// Being strict about mistakes must not reach settings that belong to others or are switched off.
TEST_F(ConfigFiles, LeftAloneWhatIsNotTheNodes) {
  // Other sections, keys outside sub-sections of [interfaces], a disabled entry missing its keys.
  const Config config = read("config",
                             "[logging]\nlevel = debug\n[interfaces]\nstray = 1\n"
                             "[[tcp]]\ntype = TCPServerInterface\nenabled = off\n");
  // The disabled entry is kept in the list, not dropped. Enabled, the same entry without
  // listen_port is refused in MistakesAreRefusedWithTheirPlace.
  ASSERT_EQ(config.interfaces.size(), 1u);
  EXPECT_FALSE(config.interfaces[0].config.enabled);
  // A "[[" in a comment makes the file INI.
  EXPECT_TRUE(read("config", "# [[not toml]]\n[telvane]\nrespond_to_probes = 1\n").telvane.respond_to_probes);
}

// Three ways a file can fail before its settings are looked at: it is a directory, it does not
// exist, or its bytes are not valid UTF-8.
TEST_F(ConfigFiles, UnreadableFileIsARefusal) {
  const fs::path dir = folder_.path() / "config.d";
  fs::create_directory(dir);
  auto from_dir = load(dir);
  ASSERT_FALSE(from_dir.has_value());
  EXPECT_NE(from_dir.error().message().find("Failed to read config: "), std::string::npos);
  auto missing = load(folder_.path() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is<telvane_std::config::config_error::Read>());
  // The byte \xff cannot occur in UTF-8. It counts as a failed read, not as a parse error, also
  // for an INI file.
  const fs::path bad = write("config.ini", std::string("[telvane]\ninstance_name = \xff\n"));
  EXPECT_TRUE(load(bad).error().is<telvane_std::config::config_error::Read>());
}

TEST_F(ConfigFiles, ConfigDirectoryFollowsHome) {
  const char* previous = std::getenv("HOME");
  // Copied into a string, because the pointer from getenv() may no longer be valid once setenv()
  // has changed the variable.
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  // Has to come before HOME is changed: GTEST_SKIP returns at once and would pass over the restore
  // at the end.
  if (fs::exists("/etc/telvane/config")) GTEST_SKIP() << "this host has a system-wide configuration";
  // Points the search at the empty test folder. The checks from here on are EXPECT, not ASSERT, so
  // a failed one still reaches the restore below.
  setenv("HOME", folder_.path().c_str(), 1);
  // With no configuration file anywhere, the answer is still a folder, although .telvane does not
  // exist yet.
  EXPECT_EQ(telvane_std::config::find_config_dir(), folder_.path() / ".telvane");
  fs::create_directories(folder_.path() / ".config/telvane/config");  // a directory does not count
  EXPECT_EQ(telvane_std::config::find_config_dir(), folder_.path() / ".telvane");
  // Removes only the innermost folder. Its parents stay, and the write below needs them, as it
  // creates none.
  fs::remove(folder_.path() / ".config/telvane/config");
  write(".config/telvane/config", "");
  // A regular file is enough, even an empty one, to make its folder win over .telvane.
  EXPECT_EQ(telvane_std::config::find_config_dir(), folder_.path() / ".config/telvane");
  // Puts HOME back for tests that run later in the same process; a variable that was not set
  // before is removed, not left empty.
  if (saved)
    setenv("HOME", saved->c_str(), 1);
  else
    unsetenv("HOME");
}

}  // namespace config_test
