// The metrics listener's input (its address, the requests it answers) and
// the exposition it writes.
#include <arpa/inet.h>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <netinet/in.h>

#include "metrics/exposition.h"
#include "metrics/request.h"

namespace {

// One row of the address table. family and port are compared only when ok is true; failing rows
// leave them at 0.
struct address_case {
    const char *text;
    bool ok;
    int family;
    uint16_t port;
};

// Accepted forms are dotted IPv4 or bracketed IPv6 (including an IPv4-mapped one) followed by a
// colon and a port from 1 to 65535. Rejected forms include a missing or empty port, port 0 or
// anything above 65535, a sign, surrounding spaces, host names, unbracketed IPv6, bracketed IPv4
// and a zone suffix.
TEST(MetricsAddress, Table) {
    const address_case cases[] = {
        {"127.0.0.1:9100", true, AF_INET, 9100},
        {"0.0.0.0:1", true, AF_INET, 1},
        {"10.1.2.3:65535", true, AF_INET, 65535},
        {"[::1]:9100", true, AF_INET6, 9100},
        {"[::]:9100", true, AF_INET6, 9100},
        {"[fe80::1:2]:80", true, AF_INET6, 80},
        {"[::ffff:127.0.0.1]:9100", true, AF_INET6, 9100},
        {"", false, 0, 0},
        {"9100", false, 0, 0},
        {":9100", false, 0, 0},
        {"127.0.0.1", false, 0, 0},
        {"127.0.0.1:", false, 0, 0},
        {"127.0.0.1:0", false, 0, 0},
        {"127.0.0.1:65536", false, 0, 0},
        {"127.0.0.1:99999999999", false, 0, 0},
        {"127.0.0.1:+80", false, 0, 0},
        {"127.0.0.1:-1", false, 0, 0},
        {"127.0.0.1:80 ", false, 0, 0},
        {" 127.0.0.1:80", false, 0, 0},
        {"127.0.0.256:80", false, 0, 0},
        {"localhost:9100", false, 0, 0},
        {"::1:9100", false, 0, 0},
        {"[::1]9100", false, 0, 0},
        {"[::1:9100", false, 0, 0},
        {"::1]:9100", false, 0, 0},
        {"[]:9100", false, 0, 0},
        {"[127.0.0.1]:9100", false, 0, 0},
        {"[::1%lo]:9100", false, 0, 0},
    };
    for (const address_case &c : cases) {
        net_address_t sa;
        // ASSERT stops the test at the first wrong verdict. On failing rows sa is never read, so
        // its contents after a failed parse are not relied on.
        ASSERT_EQ(metrics_address_parse(c.text, strlen(c.text), sa), c.ok) << c.text;
        if (!c.ok) continue;
        // v6 is a flag, so an AF_INET row expects false and an AF_INET6 row expects true.
        EXPECT_EQ(sa.v6, c.family == AF_INET6) << c.text;
        EXPECT_EQ(sa.port, c.port) << c.text;
    }
}

TEST(MetricsAddress, OnlyTheGivenBytesCount) {
    net_address_t sa;
    const char text[] = "127.0.0.1:91000";
    EXPECT_TRUE(metrics_address_parse(text, strlen(text) - 1, sa));
    EXPECT_EQ(sa.port, 9100);
}

struct request_case {
    const char *text;
    request_verdict_t verdict;
};

// Verdicts: only the exact path /metrics (a query may follow) is served, and only for the
// upper-case GET and HEAD. POST gets not_found. A bare LF ends a line like CRLF does, and bytes
// after the blank line are ignored. A request stays incomplete until its blank line arrives, and
// becomes malformed as soon as a bad line is ended.
TEST(MetricsRequest, Table) {
    const request_case cases[] = {
        // What a scraper sends.
        {"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9100\r\nUser-Agent: Prometheus/2.42.0\r\n"
         "Accept: application/openmetrics-text;version=1.0.0;q=0.5,*/*;q=0.1\r\n"
         "Accept-Encoding: gzip\r\nX-Prometheus-Scrape-Timeout-Seconds: 1\r\n\r\n",
         request_metrics},
        {"GET /metrics HTTP/1.0\r\n\r\n", request_metrics},
        {"GET /metrics HTTP/1.1\n\n", request_metrics},
        {"GET /metrics?x=1 HTTP/1.1\r\n\r\n", request_metrics},
        {"GET /metrics HTTP/1.1\r\nX-Empty:\r\nTab:\ta\tb\r\n\r\n", request_metrics},
        {"GET /metrics HTTP/1.1\r\nX: caf\xc3\xa9\r\n\r\nbody after the end", request_metrics},
        // Well-formed, but not the metrics.
        {"GET / HTTP/1.1\r\n\r\n", request_not_found},
        {"GET /metrics/ HTTP/1.1\r\n\r\n", request_not_found},
        {"GET /Metrics HTTP/1.1\r\n\r\n", request_not_found},
        {"GET /metricsx HTTP/1.1\r\n\r\n", request_not_found},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", request_not_found},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", request_metrics},
        {"HEAD / HTTP/1.1\r\n\r\n", request_not_found},
        {"get /metrics HTTP/1.1\r\n\r\n", request_not_found},
        // Not yet ended.
        {"", request_incomplete},
        {"GET /metr", request_incomplete},
        {"GET /metrics HTTP/1.1\r\n", request_incomplete},
        {"GET /metrics HTTP/1.1\r\nHost: a\r\n", request_incomplete},
        {"GET /metrics HTTP/1.1\r\nHost: a\r\n\r", request_incomplete},
        // Malformed, as soon as the bad line has ended.
        {"\r\n", request_malformed},
        {"GET /metrics\r\n", request_malformed},
        {"GET /metrics HTTP/2.0\r\n", request_malformed},
        {"GET /metrics HTTP/1.1 \r\n", request_malformed},
        {"GET  /metrics HTTP/1.1\r\n", request_malformed},
        {"GET metrics HTTP/1.1\r\n", request_malformed},
        {"GET http://h/metrics HTTP/1.1\r\n", request_malformed},
        {" GET /metrics HTTP/1.1\r\n", request_malformed},
        {"G(T /metrics HTTP/1.1\r\n", request_malformed},
        {"GET /metr\x01ics HTTP/1.1\r\n", request_malformed},
        {"GET /metr\rics HTTP/1.1\r\n", request_malformed},
        {"\x16\x03\x01\x02\x01\x01\xfc\x03\x03\n", request_malformed}, // a TLS hello
        {"GET /metrics HTTP/1.1\r\nNoColon\r\n", request_malformed},
        {"GET /metrics HTTP/1.1\r\n: empty name\r\n", request_malformed},
        {"GET /metrics HTTP/1.1\r\nBad Name: x\r\n", request_malformed},
        {"GET /metrics HTTP/1.1\r\nHost: a\r\n folded\r\n\r\n", request_malformed},
        {"GET /metrics HTTP/1.1\r\nX: a\x7f\r\n", request_malformed},
        {"GET /metrics HTTP/1.1\r\nX: a\rb\r\n", request_malformed},
    };
    for (const request_case &c : cases) {
        bool head = false;
        EXPECT_EQ(metrics_request(c.text, strlen(c.text), head), c.verdict) << c.text;
        // head is set exactly when the text begins with "HEAD ", even when the verdict is
        // not_found. A leading space or a lower-case method leaves it false.
        EXPECT_EQ(head, strncmp(c.text, "HEAD ", 5) == 0) << c.text;
    }
    // A NUL is a control character like any other.
    const char nul[] = "GET /metrics HTTP/1.1\r\nX: a\0z\r\n\r\n";
    bool head = false;
    // sizeof nul - 1 counts every byte up to the array's terminator, so the NUL after 'a' lies
    // inside the given length; strlen would have stopped at it and left the request incomplete.
    EXPECT_EQ(metrics_request(nul, sizeof nul - 1, head), request_malformed);
}

// Every prefix, down to the empty one, must be incomplete: ending mid-token or mid-line-end must
// never turn into malformed or an early answer. Only the full length is metrics.
TEST(MetricsRequest, AnyCutOfAGoodRequestIsIncomplete) {
    const std::string r = "GET /metrics HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n";
    bool head = false;
    for (size_t n = 0; n < r.size(); ++n)
        EXPECT_EQ(metrics_request(r.data(), n, head), request_incomplete) << n;
    EXPECT_EQ(metrics_request(r.data(), r.size(), head), request_metrics);
}

// The exposition, parsed back: families with their HELP and TYPE, samples.
struct parsed_t {
    // Keyed by the family name from a TYPE line; the value is that line's last space-separated
    // token.
    std::map<std::string, std::string> types;   // family -> type
    std::set<std::string> helps;                // families with a HELP line
    // The key is the sample line up to its last space, labels included; the value is what follows
    // that space.
    std::map<std::string, std::string> samples; // name{labels} -> value
    // Stays empty only if no rule was broken. Each broken rule overwrites it, and the tests check
    // only for emptiness.
    std::string fault;                          // the first rule broken, if any
};

// A HELP line opens a family and makes it current. A TYPE must name the current family, and each
// sample's name (the text before '{') must be the current family and already have a TYPE. For
// example, "relayhub_clients{kind=\"RAW\"} 1" yields key relayhub_clients{kind="RAW"}, name
// relayhub_clients and value 1.
parsed_t parse(const std::string &text) {
    parsed_t p;
    std::istringstream in(text);
    std::string line, current;
    // getline also returns a last line that has no '\n', so the final line end is checked on the
    // raw text; empty text counts as a fault too.
    if (text.empty() || text.back() != '\n') p.fault = "no final line end";
    while (std::getline(in, line)) {
        if (line.rfind("# HELP ", 0) == 0) {
            // The family name runs from after "# HELP " to the next space. For example, "# HELP
            // relayhub_slots text" gives relayhub_slots.
            current = line.substr(7, line.find(' ', 7) - 7);
            if (!p.helps.insert(current).second) p.fault = "second HELP for " + current;
        } else if (line.rfind("# TYPE ", 0) == 0) {
            const std::string name = line.substr(7, line.find(' ', 7) - 7);
            if (name != current) p.fault = "TYPE without its HELP: " + name;
            p.types[name] = line.substr(line.rfind(' ') + 1);
        } else {
            const std::string key = line.substr(0, line.rfind(' '));
            const std::string name = key.substr(0, key.find('{'));
            if (name != current || !p.types.count(name)) p.fault = "sample out of family: " + line;
            // Only counter names longer than six bytes are held to the _total suffix.
            if (p.types[name] == "counter" && name.size() > 6 &&
                name.compare(name.size() - 6, 6, "_total") != 0)
                p.fault = "counter without _total: " + name;
            p.samples[key] = line.substr(line.rfind(' ') + 1);
        }
    }
    return p;
}

// Each kind index k gets distinct values (clients 1+k, connections 10+k, bytes 1000+k and 2000+k,
// errors 20+k), so the expected samples show which label goes with which index: RAW is 0, TLS is
// 1, WS is 2 and WSS is 3. packets is 2^64-1 to require full 64-bit printing, and 14 << 20 is
// 14680064 bytes.
metrics_snapshot_t sample_snapshot() {
    metrics_snapshot_t s;
    s.slots = 32;
    for (int k = 0; k < metric_kinds; ++k) {
        s.clients[k] = 1 + k;
        s.connections[k] = 10 + k;
        s.received_bytes[k] = 1000 + k;
        s.sent_bytes[k] = 2000 + k;
        s.protocol_errors[k] = 20 + k;
    }
    s.packets = 18446744073709551615ull;
    s.slow_receiver_disconnects = 3;
    s.vanished_receivers = 4;
    // Only the token reason is set; the test expects the other reasons to be written as 0.
    s.refused[refused_token] = 7;
    s.process.resident_bytes = 14 << 20;
    s.process.open_fds = 40;
    s.process.cpu_seconds = 1.25;
    s.process.start_time_seconds = 1700000000.5;
    return s;
}

TEST(MetricsExposition, EveryFamilyIsDeclaredAndCarriesTheSnapshot) {
    std::string text;
    metrics_write(sample_snapshot(), "0.1", text);
    const parsed_t p = parse(text);
    EXPECT_EQ(p.fault, "") << text;
    const std::map<std::string, std::string> types = {
        {"relayhub_build_info", "gauge"},
        {"relayhub_slots", "gauge"},
        {"relayhub_clients", "gauge"},
        {"relayhub_connections_total", "counter"},
        {"relayhub_refused_total", "counter"},
        {"relayhub_received_bytes_total", "counter"},
        {"relayhub_sent_bytes_total", "counter"},
        {"relayhub_packets_total", "counter"},
        {"relayhub_slow_receiver_disconnects_total", "counter"},
        {"relayhub_vanished_receivers_total", "counter"},
        {"relayhub_protocol_errors_total", "counter"},
        {"process_resident_memory_bytes", "gauge"},
        {"process_open_fds", "gauge"},
        {"process_cpu_seconds_total", "counter"},
        {"process_start_time_seconds", "gauge"},
    };
    // Whole-map equality means no family is missing, none is extra and each has the listed type.
    EXPECT_EQ(p.types, types);
    const std::map<std::string, std::string> expected = {
        {"relayhub_build_info{version=\"0.1\"}", "1"},
        {"relayhub_slots", "32"},
        {"relayhub_clients{kind=\"RAW\"}", "1"},
        {"relayhub_clients{kind=\"WSS\"}", "4"},
        {"relayhub_connections_total{kind=\"TLS\"}", "11"},
        {"relayhub_received_bytes_total{kind=\"WS\"}", "1002"},
        {"relayhub_sent_bytes_total{kind=\"RAW\"}", "2000"},
        {"relayhub_protocol_errors_total{kind=\"WSS\"}", "23"},
        {"relayhub_packets_total", "18446744073709551615"},
        {"relayhub_slow_receiver_disconnects_total", "3"},
        {"relayhub_vanished_receivers_total", "4"},
        {"relayhub_refused_total{reason=\"token\"}", "7"},
        {"relayhub_refused_total{reason=\"denied\"}", "0"},
        {"process_resident_memory_bytes", "14680064"},
        {"process_open_fds", "40"},
        {"process_cpu_seconds_total", "1.25"},
        {"process_start_time_seconds", "1700000000.5"},
    };
    for (const auto &[key, value] : expected) {
        ASSERT_TRUE(p.samples.count(key)) << key << "\n" << text;
        EXPECT_EQ(p.samples.at(key), value) << key;
    }
    // Every kind and every reason has its sample, zero or not.
    size_t refused = 0;
    // Counts the samples of the refused family; it must equal refusal_kinds, so each reason is
    // written even at zero.
    for (const auto &[key, value] : p.samples)
        refused += key.rfind("relayhub_refused_total{", 0) == 0;
    EXPECT_EQ(refused, size_t(refusal_kinds));
    EXPECT_EQ(p.samples.count("relayhub_received_bytes_total{kind=\"TLS\"}"), 1u);
}

TEST(MetricsExposition, NatsFamiliesOnlyWhileFederated) {
    metrics_snapshot_t s = sample_snapshot();
    std::string text;
    metrics_write(s, "0.1", text);
    // Without federation no relayhub_nats_ family is written at all.
    EXPECT_EQ(text.find("relayhub_nats_"), std::string::npos);
    s.federated = true;
    s.nats_connected = true;
    s.nats_published = 5;
    s.nats_unpublished = 6;
    s.nats_dropped = 7;
    s.nats_lost = 8;
    // text already holds the first output. If this call appended to it, families would repeat and
    // parse would report a second HELP, so the empty-fault check below also requires text to hold
    // only this call's output.
    metrics_write(s, "0.1", text);
    const parsed_t p = parse(text);
    EXPECT_EQ(p.fault, "") << text;
    const std::map<std::string, std::string> nats = {
        {"relayhub_nats_connected", "1"},         {"relayhub_nats_published_total", "5"},
        {"relayhub_nats_unpublished_total", "6"}, {"relayhub_nats_dropped_total", "7"},
        {"relayhub_nats_lost_total", "8"},
    };
    for (const auto &[key, value] : nats) {
        ASSERT_TRUE(p.samples.count(key)) << key;
        EXPECT_EQ(p.samples.at(key), value) << key;
    }
    // nats_connected is a gauge; true is written as 1.
    EXPECT_EQ(p.types.at("relayhub_nats_connected"), "gauge");
}

} // namespace
