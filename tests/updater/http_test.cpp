/*
 * Tests the HTTP client pieces of Http.h at two levels. HttpResponseReader is fed raw response
 * bytes directly, whole or split into pieces. http_get is run against OneShotServer, a thread that
 * accepts one loopback connection, records the request and sends a scripted reply. The manifest,
 * stable-list and server-setting parsers are checked on literal strings. The timing tests read
 * get_absolute_time in the same unit as http_get's deadline argument, milliseconds by their
 * bounds.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "Clock.h"
#include "Http.h"

using namespace plovet;

namespace {

// Feeds the pieces in order and stops after the first one refused; fits reports whether every
// piece was taken. A reader whose header never ended returns '<no header end>', so the cases can
// tell that apart from an empty body.
std::string body_of(const std::vector<std::string>& pieces, size_t size = 1024, bool* fits = nullptr) {
    HttpResponseReader reader(size);
    bool ok = true;
    for (const auto& p : pieces) ok = ok && reader.feed(p.data(), p.size());
    if (fits) *fits = ok;
    return reader.header_done() ? reader.body() : "<no header end>";
}

// One connection on 127.0.0.1, answered by `serve` with the accepted socket.
class OneShotServer {
public:
    // The listener is bound to port 0 on loopback, so the kernel picks a free port, which
    // getsockname reads back. listen runs before the thread starts, so a client can connect even
    // before accept is reached.
    explicit OneShotServer(std::function<void(int)> serve) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        ::listen(listener_, 1);
        // The thread serves exactly one connection. It reads until the blank line that ends the
        // request header, or until the peer closes, stores the request, then hands the socket to
        // serve. The close that follows is what ends an until-close body.
        thread_ = std::thread([this, serve] {
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            char buf[1024];
            std::string request;
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
            }
            request_ = request;
            serve(fd);
            ::close(fd);
        });
    }
    // On Linux, shutdown on the listening socket wakes an accept that is still blocked because no
    // client came, so the join cannot hang.
    ~OneShotServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    http_server_t server() const { return http_server_t{"127.0.0.1", port_}; }
    // Joining first ensures the server thread has written request_ before it is read. The empty
    // thread put in its place keeps the destructor's join valid.
    std::string request() {
        thread_.join();
        thread_ = std::thread([] {});
        return request_;
    }

private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::string request_;
};

// MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE, which
// would end the test process.
void send_text(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

}  // namespace

TEST(HttpResponse, HeaderEndsAtFourLineBytesEvenAcrossReads) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::string body;
    };
    // A header ends at '\r\n\r\n' or at four line feeds, even when the run is split across feed
    // calls. Two line feeds alone do not end it, and a fifth line byte already belongs to the
    // body.
    const Case cases[] = {
        {"crlf crlf", {"HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody"}, "body"},
        {"four line feeds", {"HTTP/1.1 200 OK\n\n\n\nbody"}, "body"},
        {"two line feeds are not enough", {"H\n\nstill header\r\n\r\nbody"}, "body"},
        {"split inside the run", {"H\r\n\r", "\nbo", "dy"}, "body"},
        {"split byte by byte", {"H", "\r", "\n", "\r", "\n", "x"}, "x"},
        {"fifth line byte is body", {"H\r\n\r\n\r\nx"}, "\r\nx"},
        {"binary body as is", {std::string("H\r\n\r\n\0\x01", 7)}, std::string("\0\x01", 2)},
        {"no end", {"H\r\nA: b\r\n"}, "<no header end>"},
    };
    for (const Case& c : cases) EXPECT_EQ(body_of(c.pieces), c.body) << c.name;
}

TEST(HttpResponse, BodyMustFitTheBufferLessOne) {
    bool fits = false;
    // With a buffer of 5, the body may hold 4 bytes; the fifth byte makes feed return false.
    EXPECT_EQ(body_of({"H\r\n\r\n", "1234"}, 5, &fits), "1234");
    EXPECT_TRUE(fits);
    body_of({"H\r\n\r\n", "12345"}, 5, &fits);
    EXPECT_FALSE(fits);
}

TEST(HttpResponse, HeaderIsCapped) {
    HttpResponseReader reader(100);
    const std::string line = "X-Filler: " + std::string(100, 'a') + "\r\n";
    std::string head = "HTTP/1.1 200 OK\r\n";
    while (head.size() + line.size() < kMaxHeaderSize - 2) head += line;
    head += "\r\nbody";
    EXPECT_TRUE(reader.feed(head.data(), head.size()));
    EXPECT_EQ(reader.body(), "body");

    // A header that never ends is given up at the bound, not read for ever.
    HttpResponseReader endless(100);
    bool ok = true;
    size_t fed = 0;
    // Fed one filler line at a time, the reader must refuse by the time slightly more than
    // kMaxHeaderSize bytes have gone in, long before the 4 × kMaxHeaderSize loop limit.
    while (ok && fed < 4 * kMaxHeaderSize) {
        ok = endless.feed(line.data(), line.size());
        fed += line.size();
    }
    EXPECT_FALSE(ok);
    EXPECT_LE(fed, kMaxHeaderSize + line.size());
}

TEST(HttpResponse, StatusLine) {
    // Only a three-digit code after the version counts. A four-digit code, a two-digit code or a
    // line with no code gives status 0.
    const std::pair<std::string, int> cases[] = {
        {"HTTP/1.1 200 OK", 200},
        {"HTTP/1.0 404 Not Found", 404},
        {"HTTP/1.1 301", 301},
        {"HTTP/1.1 2000 OK", 0},
        {"H", 0},
        {"HTTP/1.1 20 OK", 0},
    };
    for (const auto& [line, status] : cases) {
        HttpResponseReader reader(100);
        const std::string text = line + "\r\n\r\n";
        reader.feed(text.data(), text.size());
        EXPECT_EQ(reader.status(), status) << line;
    }
}

TEST(HttpResponse, ChunkedBodiesAreDecoded) {
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        std::string response;
        size_t size;
        bool ok;        // feed accepted every piece
        bool complete;  // the last chunk arrived
        std::string body;
    };
    // Extensions after ';' and trailers are skipped, sizes are hex in either case, bare line feeds
    // work, and chunk sizes override Content-Length. A non-hex size, extra data after a chunk, a
    // chunk larger than the buffer, an endless size line, or any coding other than plain chunked
    // is refused.
    const Case cases[] = {
        {"two chunks", head + "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n", 100, true, true, "hello world"},
        {"upper-case size, trailer", head + "A\r\n0123456789\r\n0\r\nX-Sum: 1\r\n\r\n", 100, true, true, "0123456789"},
        {"line feeds only", head + "3\nabc\n0\n\n", 100, true, true, "abc"},
        {"chunk sizes beat Content-Length",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 100, true,
         true, "abc"},
        {"cut before the last chunk", head + "3\r\nabc\r\n", 100, true, false, "abc"},
        {"cut inside a chunk", head + "9\r\nabc", 100, true, false, "abc"},
        {"size that is not hexadecimal", head + "zz\r\nabc\r\n", 100, false, false, ""},
        {"data longer than its size", head + "3\r\nabcd\r\n0\r\n\r\n", 100, false, false, "abc"},
        {"chunk larger than the buffer", head + "ffff\r\nabc", 100, false, false, ""},
        {"size line without end", head + std::string(300, '0'), 100, false, false, ""},
        {"other transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc", 100, false,
         false, ""},
    };
    for (const Case& c : cases) {
        // Each response is fed once whole and once a byte at a time, so sizes, extensions and line
        // ends split across reads must parse the same way.
        for (size_t step : {c.response.size(), size_t{1}}) {
            HttpResponseReader reader(c.size);
            bool ok = true;
            for (size_t at = 0; ok && at < c.response.size(); at += step)
                ok = reader.feed(c.response.data() + at, std::min(step, c.response.size() - at));
            EXPECT_EQ(ok, c.ok) << c.name << " step " << step;
            if (!c.ok) continue;
            EXPECT_TRUE(reader.length_given()) << c.name;
            // A chunked reply cut short is still taken by feed with the bytes so far, but
            // body_complete stays false until the zero-size chunk arrives.
            EXPECT_EQ(reader.body_complete(), c.complete) << c.name << " step " << step;
            EXPECT_EQ(reader.body(), c.body) << c.name << " step " << step;
        }
    }
}

TEST(HttpResponse, ReadsContentLength) {
    HttpResponseReader reader(100);
    // The header name matches in any letter case, and the spaces before the value are skipped. Two
    // of the five bytes leave the body incomplete until the other three arrive.
    const std::string text = "HTTP/1.1 200 OK\r\ncontent-LENGTH:  5\r\n\r\n12";
    reader.feed(text.data(), text.size());
    ASSERT_TRUE(reader.content_length());
    EXPECT_EQ(*reader.content_length(), 5u);
    EXPECT_FALSE(reader.body_complete());
    reader.feed("345", 3);
    EXPECT_TRUE(reader.body_complete());
}

TEST(Manifest, LinesAndTheirFields) {
    // Lines are 'version,name,size,text'. Only the first three commas split, so the text keeps its
    // own commas and a trailing '\r'. A line is dropped if it lacks a size, has an empty name or
    // size, has a name with a space, '/', '?' or '%', or has a size of 0 or above 8388608. The
    // text is cut to 31 characters and may be empty after the third comma.
    const auto entries = manifest_parse(
        "305,dock.fw,40000,Summer release, fixes\n"
        "305,dock.fw\n"
        "\n"
        "300,old.fw,2,Old\r\n"
        "1,,5,empty name search skips\n"
        "7,a,,x\n"
        "2,bad name.fw,10,space\n"
        "2,../x,10,slash\n"
        "2,a?b,10,q\n"
        "2,a%2f,10,pct\n"
        "2,big.fw,8388609,too big\n"
        "2,zero.fw,0,zero\n"
        "2,max.fw,8388608,a description longer than thirty-one characters\n"
        "9,x,1,");
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].version, 305);
    EXPECT_EQ(entries[0].file_name, "dock.fw");
    EXPECT_EQ(entries[0].size, 40000);
    EXPECT_EQ(entries[0].text, "Summer release, fixes");
    EXPECT_EQ(entries[1].file_name, "old.fw");
    EXPECT_EQ(entries[1].text, "Old\r");
    EXPECT_EQ(entries[2].file_name, "max.fw");
    EXPECT_EQ(entries[2].text.size(), 31u);
    EXPECT_EQ(entries[3].version, 9);
    EXPECT_EQ(entries[3].text, "");
    EXPECT_TRUE(manifest_parse("").empty());
    // '1,' lacks a name and '1,a,' lacks a size, so neither gives an entry.
    EXPECT_TRUE(manifest_parse("1,").empty());
    EXPECT_TRUE(manifest_parse("1,a,").empty());
}

TEST(StableList, HexIdAndDecimalVersion) {
    // The id is hex and the version decimal. A line that does not parse still yields an entry of
    // zeros, and a missing version is 0. Only the blank line is skipped, so the five lines give 4
    // entries.
    const auto entries = stable_parse("1030,305\nx\n1080\n\n1131,0\n");
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].hardware_id, 0x1030);
    EXPECT_EQ(entries[0].version, 305);
    EXPECT_EQ(entries[1].hardware_id, 0);
    EXPECT_EQ(entries[1].version, 0);
    EXPECT_EQ(entries[2].hardware_id, 0x1080);
    EXPECT_EQ(entries[2].version, 0);
    EXPECT_EQ(entries[3].hardware_id, 0x1131);
}

TEST(ServerSetting, HostAndOptionalPort) {
    // The port defaults to 80 when it is absent, and host_header then carries only the host. An
    // empty host, or an empty, non-numeric or above-65535 port, is refused.
    auto s = http_parse_server("fw.example:8080");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->host, "fw.example");
    EXPECT_EQ(s->port, 8080);
    EXPECT_EQ(s->host_header(), "fw.example:8080");
    s = http_parse_server("fw.example");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->port, 80);
    EXPECT_EQ(s->host_header(), "fw.example");
    EXPECT_FALSE(http_parse_server(""));
    EXPECT_FALSE(http_parse_server("h:"));
    EXPECT_FALSE(http_parse_server("h:99999"));
    EXPECT_FALSE(http_parse_server("h:8x"));
}

TEST(HttpGet, SendsTheRequestAndReadsTheBody) {
    OneShotServer server([](int fd) { send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"); });
    std::string body;
    // The request must be exactly the GET line, a Host header with the port, and Connection:
    // close, followed by a blank line.
    EXPECT_TRUE(http_get(server.server(), "/firmware/manifest", body, 100));
    EXPECT_EQ(body, "hello");
    EXPECT_EQ(server.request(), "GET /firmware/manifest HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    std::to_string(server.server().port) + "\r\nConnection: close\r\n\r\n");
}

TEST(HttpGet, FailsOnShortTruncatedOversizeOrEmptyBodies) {
    struct Case {
        const char* name;
        std::string response;
        size_t size;
        bool ok;
    };
    // Without Content-Length the body runs until the close. A body that fills the buffer less one
    // byte succeeds, one more byte fails, and so do an empty body and no reply at all.
    const Case cases[] = {
        {"until close", "HTTP/1.1 200 OK\r\n\r\nabc", 100, true},
        {"an error page is not the resource", "HTTP/1.1 404 Not Found\r\n\r\nmissing", 100, false},
        {"shorter than Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 100, false},
        {"fills the buffer", "HTTP/1.1 200 OK\r\n\r\n1234", 5, true},
        {"one byte too many", "HTTP/1.1 200 OK\r\n\r\n12345", 5, false},
        {"empty body", "HTTP/1.1 200 OK\r\n\r\n", 100, false},
        {"nothing at all", "", 100, false},
    };
    for (const Case& c : cases) {
        // Each case gets its own server, because a OneShotServer answers only one connection.
        OneShotServer server([&](int fd) { send_text(fd, c.response); });
        std::string body;
        EXPECT_EQ(http_get(server.server(), "/x", body, c.size), c.ok) << c.name;
    }
}

TEST(HttpGet, OnlyAStatus200ReplyWithAWholeBodyIsTheResource) {
    struct Case {
        const char* name;
        std::string response;
        bool ok;
        std::string body;
        bool length_given;
    };
    const Case cases[] = {
        {"Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", true, "abc", true},
        {"until close", "HTTP/1.1 200 OK\r\n\r\nabc", true, "abc", false},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", true,
         "abcde", true},
        {"chunked, closed before the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
         false, "", false},
        {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\n\r\nmissing", false, "", false},
        {"redirect", "HTTP/1.1 301 Moved Permanently\r\nLocation: /x\r\n\r\nmoved", false, "", false},
        {"server error", "HTTP/1.1 500 Internal Server Error\r\n\r\noops", false, "", false},
        {"no status line", "\r\n\r\nabc", false, "", false},
    };
    for (const Case& c : cases) {
        OneShotServer server([&](int fd) { send_text(fd, c.response); });
        // On any failure the caller's body is cleared rather than left as 'old', and length_given
        // is false. A chunked reply counts as having a length; an until-close reply does not. A
        // 301 fails just like a 404 or a 500.
        std::string body = "old";
        bool length_given = true;
        EXPECT_EQ(http_get(server.server(), "/x", body, 100, kListDeadlineMs, &length_given), c.ok) << c.name;
        EXPECT_EQ(body, c.body) << c.name;
        EXPECT_EQ(length_given, c.length_given) << c.name;
    }
}

TEST(HttpGet, TheWholeFetchHasADeadline) {
    // One byte every 50 ms never trips the wait for the next read; the deadline ends it.
    OneShotServer server([](int fd) {
        send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
        for (int i = 0; i < 1000; ++i) {
            if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) return;
            usleep(50000);
        }
    });
    std::string body;
    // Each byte arrives within 50 ms, so only the 600 ms overall deadline can stop the read; the
    // bounds leave room for scheduling delays.
    const int64_t start = get_absolute_time();
    EXPECT_FALSE(http_get(server.server(), "/x", body, 2000, 600));
    const int64_t took = get_absolute_time() - start;
    EXPECT_GE(took, 550);
    EXPECT_LT(took, 3000);
}

TEST(HttpGet, AHeaderThatNeverEndsIsGivenUp) {
    OneShotServer server([](int fd) {
        send_text(fd, "HTTP/1.1 200 OK\r\n");
        const std::string line = "X-Filler: " + std::string(1000, 'a') + "\r\n";
        for (int i = 0; i < 100000; ++i)
            if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) <= 0) return;
    });
    std::string body;
    const int64_t start = get_absolute_time();
    // The header grows without end, so only the kMaxHeaderSize cap can stop the fetch, and it must
    // do so well inside 5 seconds.
    EXPECT_FALSE(http_get(server.server(), "/x", body, 100));
    EXPECT_LT(get_absolute_time() - start, 5000);
}

TEST(HttpGet, AResetMidBodyFails) {
    OneShotServer server([](int fd) {
        send_text(fd, "HTTP/1.1 200 OK\r\n\r\npartial");
        usleep(50000);
        // Closing with a zero linger sends a reset instead of an orderly end.
        linger hard{1, 0};
        // The OneShotServer thread closes fd after serve returns, and with this linger setting the
        // close resets the connection right after 'partial'.
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    });
    std::string body;
    EXPECT_FALSE(http_get(server.server(), "/x", body, 100));
}

TEST(HttpGet, RefusedConnectionFailsAtOnce) {
    // Binding to port 0 takes a free port; closing the socket without listening leaves a port that
    // refuses connections.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const uint16_t port = ntohs(address.sin_port);
    ::close(fd);  // nothing listens there now
    std::string body;
    EXPECT_FALSE(http_get(http_server_t{"127.0.0.1", port}, "/x", body, 100));
}
