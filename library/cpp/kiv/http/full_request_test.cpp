/*
 * Checks ConvertToFullRequest in two ways. First, each row of a shared table is compared against
 * an exact expected address and text, including every refusal. Second, each accepted text is sent
 * to a Python http.server peer, and what the peer reports having parsed is compared with what the
 * row meant. The second test forks the peer with pipes on its stdin and stdout, reads the port it
 * prints, then opens one connection per accepted row.
 */
#include "library/cpp/kiv/http/full_request.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "util/system/testing/program_path.h"

namespace {
    // One row holds the message and arguments given and the address and text wanted back. An empty
    // WantAddr means the call must return false and leave the message unchanged.
    struct TCase {
        const char* Name;
        TString Addr;
        TString Data;
        TStringBuf Headers;
        TStringBuf Content;
        TStringBuf ContentType;
        // Empty: refused.
        TString WantAddr;
        TString WantData;
    };

    // Shared by both tests; the peer test runs only the rows that are accepted.
    const TCase Cases[] = {
        {"query", "http://h:8080/a/b", "", "", "", "", "full://h:8080/a/b", "POST /a/b HTTP/1.1\r\nHost: h:8080\r\n\r\n"},
        {"https query without service", "https://h", "q=1", "", "", "", "fulls://h", "POST /?q=1 HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"post data", "post://h/s", "abc", "", "", "text/plain", "full://h/s",
         "POST /s HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nabc"},
        {"post empty", "post://h/s", "", "X: 1", "", "text/plain", "full://h/s", "POST /s HTTP/1.1\r\nHost: h\r\nX: 1\r\n\r\n"},
        {"post+unix both", "post+unix://h/s", "abc", "", "body", "", "", ""},
        {"post+unix content", "post+unix://h/s", "", "", "body", "", "full+unix://h/s",
         "POST /s HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody"},
        {"query with content", "http2://h/s", "q", "", "body", "t", "full://h/s",
         "POST /s?q HTTP/1.1\r\nHost: h\r\nContent-Type: t\r\nContent-Length: 4\r\n\r\nbody"},
        {"host header", "http://h:1/s", "", "host: other\nX: 1", "", "", "full://h:1/s",
         "POST /s HTTP/1.1\r\nhost: other\r\nX: 1\r\n\r\n"},
        {"lower-case content-type", "posts://h/s", "d", "content-type: a", "", "b", "fulls://h/s",
         "POST /s HTTP/1.1\r\nHost: h\r\ncontent-type: a\r\nContent-Type: b\r\nContent-Length: 1\r\n\r\nd"},
        {"x-content-type", "post2://h/s", "d", "X-Content-Type: a", "", "b", "full://h/s",
         "POST /s HTTP/1.1\r\nHost: h\r\nX-Content-Type: a\r\nContent-Length: 1\r\n\r\nd"},
        {"dropped lines", "http://h/s", "", "A: 1\r\n\r\ncontent-LENGTH: 9\nB: 2\r\r\n", "", "", "full://h/s",
         "POST /s HTTP/1.1\r\nHost: h\r\nA: 1\r\nB: 2\r\n\r\n"},
        {"http+unix", "http+unix://h/s", "", "", "", "", "full+unix://h/s", "POST /s HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"upper-case scheme", "HTTP://h/s", "", "", "", "", "", ""},
        {"full scheme", "full://h/s", "", "", "", "", "", ""},
        {"tcp2 scheme", "tcp2://h/s", "", "", "", "", "", ""},
        {"udp scheme", "udp://h/s", "", "", "", "", "", ""},
        // A CR, LF or NUL where it would split the request.
        {"service with CRLF", "http://h/s\r\nX: 1", "", "", "", "", "", ""},
        {"query with LF", "http://h/s", "a\nb", "", "", "", "", ""},
        {"query with NUL", "http://h/s", TString("a\0b", 3), "", "", "", "", ""},
        {"host with CR", "http://h\r:80/s", "", "", "", "", "", ""},
        {"header with CR", "http://h/s", "", "A: 1\rB: 2", "", "", "", ""},
        {"header with NUL", "http://h/s", "", TStringBuf("A: \0", 4), "", "", "", ""},
        {"content type with LF", "post://h/s", "d", "", "", "a\nb", "", ""},
        {"body may hold anything", "post://h/s", TString("\r\n\0", 3), "", "", "", "full://h/s",
         TString("POST /s HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\n\r\n\0", 51)},
    };

    // Sends text to the peer and returns its answer.
    std::string Exchange(int port, const TString& text) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_GE(fd, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A 10 second receive timeout keeps a silent peer from hanging the test; recv then fails
        // and the loop ends.
        timeval timeout{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
        std::string answer;
        char buf[4096];
        ssize_t n;
        // Reads until the peer closes the connection or the timeout hits.
        while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) {
            answer.append(buf, n);
        }
        close(fd);
        // Keeps what follows the first blank line, which is the body of the peer's reply.
        return answer.substr(std::min(answer.find("\r\n\r\n") + 4, answer.size()));
    }

    // Two lowercase digits per byte, high half first, so a NUL byte becomes "00". This lets a body
    // holding CR, LF or NUL be compared as plain text.
    std::string Hex(TStringBuf bytes) {
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        for (unsigned char ch : bytes) {
            hex += digits[ch >> 4];
            hex += digits[ch & 15];
        }
        return hex;
    }
}  // namespace

// On success the message must match the wanted values exactly; on refusal it must not change at
// all.
TEST(ConvertToFullRequestTest, EdgeCases) {
    for (const TCase& c : Cases) {
        NKiv::TMessage msg(c.Addr, c.Data);
        const bool done = NKiv::ConvertToFullRequest(msg, c.Headers, c.Content, c.ContentType);
        EXPECT_EQ(done, !c.WantAddr.empty()) << c.Name;
        EXPECT_EQ(msg.Addr, done ? c.WantAddr : c.Addr) << c.Name;
        EXPECT_EQ(msg.Data, done ? c.WantData : c.Data) << c.Name;
    }
}

// Python's http.server reads every text we build as the request we meant.
TEST(ConvertToFullRequestTest, PythonServerReadsTheText) {
    int fromPeer[2];
    int toPeer[2];
    ASSERT_EQ(pipe(fromPeer), 0);
    ASSERT_EQ(pipe(toPeer), 0);
    const std::string peer = ProgramRelativePath(HTTP_SERVER_PEER);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // In the child, stdin and stdout become the pipes, so the peer's printed port reaches the
    // parent. timeout limits the peer to 60 seconds.
    if (pid == 0) {
        dup2(toPeer[0], 0);
        dup2(fromPeer[1], 1);
        close(toPeer[1]);
        close(fromPeer[0]);
        execl("/usr/bin/timeout", "timeout", "60", "/usr/bin/python3", peer.c_str(), nullptr);
        // _exit keeps a failed exec from running the parent's exit handlers and flushing copied
        // stdio buffers.
        _exit(127);
    }
    close(toPeer[0]);
    close(fromPeer[1]);
    char portText[16] = {};
    // The buffer is zero-filled and read one byte short, so it stays NUL-terminated for atoi.
    ASSERT_GT(read(fromPeer[0], portText, sizeof(portText) - 1), 0);
    const int port = atoi(portText);
    ASSERT_GT(port, 0);

    for (const TCase& c : Cases) {
        NKiv::TMessage msg(c.Addr, c.Data);
        if (!NKiv::ConvertToFullRequest(msg, c.Headers, c.Content, c.ContentType)) {
            continue;
        }
        // What the peer should have understood, built from the case, not from the text.
        const TStringBuf data = c.Data.View();
        // Every accepted form scheme starts with "post"; no query scheme does.
        const bool form = c.Addr.StartsWith("post");
        const TStringBuf body = !c.Content.empty() ? c.Content : form ? data : TStringBuf();
        std::string want = "POST\n/";
        const TStringBuf addr = c.Addr.View();
        const size_t slash = addr.find('/', addr.find("://") + 3);
        if (slash != TStringBuf::npos) {
            want += std::string(addr.substr(slash + 1));
        }
        // Same rule as dataIsQuery: queries, and form messages given content, carry data as the
        // query, e.g. "/?q=1".
        if ((!form || !c.Content.empty()) && !data.empty()) {
            want.append("?").append(data);
        }
        const std::string answer = Exchange(port, msg.Data);
        // Comparing one character more than want checks that the path ends right there, followed
        // by a newline.
        EXPECT_EQ(answer.substr(0, want.size() + 1), want + "\n") << c.Name;
        // The reply is expected to end with a blank line and then the hex of the body the peer
        // read. An empty body leaves the reply ending in two newlines.
        EXPECT_TRUE(answer.ends_with("\n\n" + Hex(body))) << c.Name << ": " << answer;
        // Header lines the caller passed must reach the peer as lines of their own.
        for (TStringBuf line : {TStringBuf("X: 1"), TStringBuf("B: 2"), TStringBuf("host: other")}) {
            if (c.Headers.Contains(line)) {
                EXPECT_NE(answer.find(std::string("\n").append(line).append("\n")), std::string::npos) << c.Name;
            }
        }
        // Case-sensitive: only the row passing "host: other" supplies its own Host, so every other
        // row must carry the built "Host: h…" line.
        if (!c.Headers.Contains("host:")) {
            EXPECT_NE(answer.find("\nHost: h"), std::string::npos) << c.Name;
        }
        // The "dropped lines" row passes a Content-Length of 9, which must never reach the peer.
        EXPECT_EQ(answer.find("Content-Length: 9"), std::string::npos) << c.Name;
    }
    // Closing the write end gives the peer end of input. waitpid then reaps the child, which
    // timeout ends after at most 60 seconds.
    close(toPeer[1]);
    close(fromPeer[0]);
    int status = 0;
    waitpid(pid, &status, 0);
}
