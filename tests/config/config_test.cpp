// The configuration step: option values, the command-line walk, the
// connection count, the dump and the usage text.
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "relay/server.h"

namespace {

// Owns the argument strings and a null-terminated pointer array over them, with the program name
// put first as argv[0].
struct argv_t {
    std::vector<std::string> text;
    std::vector<char *> ptr;
    argv_t(std::initializer_list<std::string> args) : text(args) {
        text.insert(text.begin(), "relayhub");
        for (auto &s : text)
            ptr.push_back(s.data());
        ptr.push_back(nullptr);
    }
    int argc() const { return int(text.size()); }
    char **argv() { return ptr.data(); }
};

// A server object whose own construction was refused (no threads, no
// arena), used to run the configuration step again and again.
struct Config : ::testing::Test {
    argv_t help{"-h"};
    std::string out;
    Q_SOCKET *s = nullptr;

    // The -h line makes construction refuse, which the assert checks through configured; what it
    // prints is captured and dropped so it stays out of the test's output.
    void SetUp() override {
        ::testing::internal::CaptureStdout();
        s = new Q_SOCKET(help.argc(), help.argv());
        ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(s->configured, 0);
    }
    void TearDown() override { delete s; }

    // Runs config again on the same object and keeps everything it printed in out for the checks.
    int run(argv_t args, const cfg_defaults_t &d = {}) {
        ::testing::internal::CaptureStdout();
        int r = s->config(args.argc(), args.argv(), d);
        out = ::testing::internal::GetCapturedStdout();
        return r;
    }
};

// The exact line printed when a count is reduced, blank line included.
constexpr char reduced[] = "!! Q_SOCKET::config()  number of connections reduced to: 32\n\n";

} // namespace

// White space and one sign are skipped, then digits are read up to the first non-digit. Values out
// of range clamp to the int32 limits, any other start gives 0, and leading zeros never count
// toward overflow, so 34 digits ending in 42 give 42.
TEST(OptionToInt, ConvertsLikeTheRuntime) {
    struct {
        const char *text;
        int32_t value;
    } cases[] = {
        {"81", 81},
        {"  \t\n\v\f\r+81", 81},
        {"-1", -1},
        {"81abc", 81},
        {"abc", 0},
        {"", 0},
        {"+", 0},
        {"--5", 0},
        {"+-5", 0},
        {" - 5", 0},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"99999999999999999999999999999999", INT32_MAX},
        {"-99999999999999999999999999999999", INT32_MIN},
        {"0000000000000000000000000000000042", 42},
        {"\xff"
         "81",
         0},
        {"\xc2\xa0"
         "81",
         0}, // a no-break space is not white space in bytes
    };
    for (auto &c : cases)
        EXPECT_EQ(option_to_int(c.text), c.value) << '"' << c.text << '"';
    EXPECT_EQ(option_to_int(nullptr), 0);
}

// Only the end of the output is compared, so the lines printed before the dump, such as the
// version, are left to other tests.
TEST_F(Config, DefaultsAndDump) {
    EXPECT_EQ(run({}), 0);
    const cfg_t &c = s->cfg;
    EXPECT_EQ(c.print_events, 1);
    EXPECT_EQ(c.listen, 1);
    EXPECT_EQ(c.print_once, 0);
    EXPECT_EQ(c.print, 1);
    EXPECT_EQ(c.verbose, 1);
    EXPECT_EQ(c.write, 1);
    EXPECT_STREQ(c.addr_local, "");
    EXPECT_STREQ(c.addr_remote, "");
    EXPECT_EQ(c.port_local, 81);
    EXPECT_EQ(c.port_remote, 0);
    EXPECT_EQ(c.connections, 32);
    EXPECT_EQ(c.packet_length_r, 4096u);
    EXPECT_EQ(c.so_type, 1);
    EXPECT_EQ(c.so_protocol, 6);
    const std::string dump = ":: config ::\n"
                             "  print:1, print_once:0, listen:1, write:1, connections:32\n"
                             "  verbose:1, quiet:0, packet_length_r:4096\n"
                             "  so_type:1, so_protocol:6\n"
                             "  addr_local  :81\n"
                             "  addr_remote :0\n\n"
                             ":: ------ ::\n";
    ASSERT_GE(out.size(), dump.size());
    EXPECT_EQ(out.substr(out.size() - dump.size()), dump);
}

// The command line walk: which options set what, and whether the step
// accepts the command line.
TEST_F(Config, CommandLineTable) {
    // Upper-case and unknown letters, and arguments without a leading hyphen, are ignored. A
    // letter's value is the rest of its argument, or else the whole next argument even when it
    // starts with a hyphen, so -p -c sets port 0 and the line is refused.
    struct {
        argv_t args;
        int result;
        uint16_t port;
        uint16_t connections;
        uint32_t packet;
        bool reduced;
    } cases[] = {
        {{"-p81"}, 0, 81, 32, 4096, false},
        {{"-p", "81"}, 0, 81, 32, 4096, false},
        {{"-p8081"}, 0, 8081, 32, 4096, false},
        {{"-hp81"}, -1, 81, 32, 4096, false},
        {{"-ph81"}, -1, 0, 32, 4096, false}, // "h81" is the value of p
        {{"-p0"}, -1, 0, 32, 4096, false},
        {{"-p", "-c"}, -1, 0, 32, 4096, false},
        {{"-p", "-c", "5"}, -1, 0, 32, 4096, false}, // 5 has no hyphen: ignored
        {{"--port", "81"}, -1, 0, 32, 4096, false},
        {{"--help"}, -1, 81, 32, 4096, false},
        {{"--HELP"}, -1, 81, 32, 4096, false},
        {{"--hElP"}, -1, 81, 32, 4096, false},
        {{"--helpme"}, -1, 0, 32, 4096, false},
        {{"--"}, 0, 81, 32, 4096, false},
        {{"-"}, 0, 81, 32, 4096, false},
        {{"p81", "c5"}, 0, 81, 32, 4096, false},
        {{"-P81", "-C5", "-l9", "-xyz"}, 0, 81, 32, 4096, false},
        {{"-p70000"}, 0, 4464, 32, 4096, false},
        {{"-p-1"}, 0, 65535, 32, 4096, false},
        {{"-p"}, 0, 81, 32, 4096, false},
        {{"-c5", "-p"}, 0, 81, 5, 4096, false},
        {{"-c0"}, 0, 81, 32, 4096, false},
        {{"-c1"}, 0, 81, 1, 4096, false},
        {{"-c32"}, 0, 81, 32, 4096, false},
        {{"-c33"}, 0, 81, 32, 4096, true},
        {{"-c40"}, 0, 81, 32, 4096, true},
        {{"-c65568"}, 0, 81, 32, 4096, false},
        {{"-c-1"}, 0, 81, 32, 4096, true},
        {{"-L1472"}, 0, 81, 32, 1472, false},
        {{"-L", "0"}, 0, 81, 32, 0, false},
        {{"-L99999999999999999999"}, 0, 81, 32, 2147483647u, false},
        {{"-L-99999999999999999999"}, 0, 81, 32, 2147483648u, false},
        {{"-L-1"}, 0, 81, 32, 4294967295u, false},
        {{"-p", "  +81abc"}, 0, 81, 32, 4096, false},
        {{"-c3p81"}, 0, 81, 3, 4096, false}, // "3p81" converts to 3; p is part of the value
        {{"-p81", "-p82"}, 0, 82, 32, 4096, false},
    };
    // Values stay as the walk left them even when the line is refused, so -ph81 and -p0 leave port
    // 0. Ports wrap to 16 bits: 70000 gives 4464 and -1 gives 65535. Counts above 32, or negative
    // ones, become 32 with the message, while 65568 wraps to 32 silently and 0 means 32. -L keeps
    // the clamped int as unsigned, so -1 gives 4294967295.
    for (auto &c : cases) {
        std::string line;
        for (size_t i = 1; i < c.args.text.size(); ++i)
            line += c.args.text[i] + ' ';
        SCOPED_TRACE(line);
        EXPECT_EQ(run(c.args), c.result);
        EXPECT_EQ(s->cfg.port_local, c.port);
        EXPECT_EQ(s->cfg.connections, c.connections);
        EXPECT_EQ(s->cfg.packet_length_r, c.packet);
        // The message is looked for anywhere in the output, so refused lines are checked for it
        // too.
        EXPECT_EQ(out.find(reduced) != std::string::npos, c.reduced);
    }
}

// The order of output: version line, certificate lines, the count message,
// then the dump.
TEST_F(Config, CountMessageComesBeforeTheDump) {
    EXPECT_EQ(run({"-c40", "-h"}), -1);
    // Both positions must be found before their order is compared.
    size_t msg = out.find(reduced);
    size_t dump = out.find(":: config ::\n");
    ASSERT_NE(msg, std::string::npos);
    ASSERT_NE(dump, std::string::npos);
    EXPECT_LT(msg, dump);
    // The first line printed is the OpenSSL version text.
    EXPECT_EQ(out.substr(0, out.find('\n') + 1),
              std::string(OpenSSL_version(OPENSSL_VERSION)) + "\n");
    EXPECT_NE(out.find("  print:1, print_once:0, listen:1, write:1, connections:32\n"),
              std::string::npos);
}

// Client-mode defaults (a build-time choice): a remote end makes the step
// succeed without a local port, and an empty count means one slot.
TEST_F(Config, ClientModeDefaults) {
    // With listening off, -p0 is accepted, -c0 gives one slot, and the dump shows each address
    // beside its port.
    cfg_defaults_t d;
    d.listen = 0;
    d.addr_local = "10.1.2.3";
    d.addr_remote = "127.0.0.1";
    d.port_remote = 9000;
    EXPECT_EQ(run({"-p0", "-c0"}, d), 0);
    EXPECT_EQ(s->cfg.listen, 0);
    EXPECT_EQ(s->cfg.connections, 1);
    EXPECT_NE(out.find("  print:1, print_once:0, listen:0, write:1, connections:1\n"),
              std::string::npos);
    EXPECT_NE(out.find("  addr_local  10.1.2.3:0\n"), std::string::npos);
    EXPECT_NE(out.find("  addr_remote 127.0.0.1:9000\n\n"), std::string::npos);
    // -h refuses the line in client mode as well.
    EXPECT_EQ(run({"-h"}, d), -1);

    // Each missing remote part, the port here and the address next, refuses the line.
    d.port_remote = 0;
    EXPECT_EQ(run({}, d), -1); // no remote port, and listening is off
    d.port_remote = 9000;
    d.addr_remote = "";
    EXPECT_EQ(run({}, d), -1);

    // An address text longer than the field is cut, never overrun.
    const std::string long_text(200, '7');
    d.addr_remote = long_text.c_str();
    EXPECT_EQ(run({}, d), 0);
    // Of the 200 bytes, the first 63 are kept.
    EXPECT_EQ(std::string(s->cfg.addr_remote), long_text.substr(0, 63));
}

// The program path is printed byte for byte with no check of its encoding, and a null path prints
// as an empty name.
TEST(Usage, FifteenItems) {
    ::testing::internal::CaptureStdout();
    print_usage("/opt/r\xe9lay");
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string rule(79, '-');
    const std::string expected = ":: WebSocket relay utility  relayhub 0.1 (2026-12)\n" + rule +
                                 "\n" + ":: Relay data between WebSocket, TCP and TLS clients.\n" +
                                 rule +
                                 "\n"
                                 ":: usage ::\n"
                                 "\t/opt/r\xe9lay <-p listen port>\n"
                                 "\t[-p listen port]\n"
                                 "\t[-c 1 to 32 connections]\n"
                                 "\t[-L 1472|1405|1422|65112|65507       packet length]\n"
                                 "\n"
                                 ":: example ::\n"
                                 "\t/opt/r\xe9lay\n"
                                 "\t/opt/r\xe9lay -p 81\n"
                                 "\n"
                                 "\n";
    EXPECT_EQ(out, expected);

    ::testing::internal::CaptureStdout();
    print_usage(nullptr); // a process started with an empty argument vector
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("\t <-p listen port>\n"),
              std::string::npos);
}

// --version and -V stand alone; as an option's value, or inside another
// argument, they parse as they always did.
TEST(ConfigVersion, AskedOnlyByTheWholeArgument) {
    // Only an argument that is exactly --version or -V asks, and not when the option before it
    // takes it as its value. So -p --version and -hp -V do not ask, while --help -V does.
    struct {
        argv_t args;
        bool asked;
    } cases[] = {
        {{"--version"}, true},
        {{"-V"}, true},
        {{"-p", "8081", "--version"}, true},
        {{"-p8081", "-V"}, true},
        {{"-p", "--version"}, false},
        {{"-hp", "-V"}, false},
        {{"--versions"}, false},
        {{"-Vh"}, false},
        {{"version"}, false},
        {{"--help", "-V"}, true},
        {{}, false},
    };
    for (auto &c : cases)
        EXPECT_EQ(cfg_version_asked(c.args.argc(), c.args.argv()), c.asked)
            << (c.args.argc() > 1 ? c.args.text[1] : "(none)");
}
