// Reading an answer from a connection's bytes: framing, interim answers, limits and ends, each
// case fed whole and one byte at a time.
#include "Services/HttpResponseParser.h"

#include <gtest/gtest.h>

namespace {

using State = HttpResponseParser::State;
using Request = HttpResponseParser::Request;

struct Case {
    const char* name;
    QByteArray answer;
    QByteArray after; // bytes on the connection after the answer
    bool end;         // the connection ends after the bytes
    State state;      // then
    int status = 0;   // when complete
    QByteArray body;  // when complete
    bool keepAlive = false;
    bool tooLarge = false;
    Request request = Request::other;
};

constexpr qint64 kLimit = 10;

const Case kCases[] = {
    {"length",
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}",
     {},
     false,
     State::complete,
     200,
     "{}",
     true},
    {"chunked",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n1;x=y\r\n!\r\n0\r\nT: "
     "1\r\n\r\n",
     {},
     false,
     State::complete,
     200,
     "{}!",
     true},
    {"close-delimited", "HTTP/1.1 200 OK\r\n\r\nabc", {}, true, State::complete, 200, "abc", false},
    {"close-delimited, not yet ended", "HTTP/1.1 200 OK\r\n\r\nabc", {}, false, State::reading},
    {"HTTP/1.0 closes",
     "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx",
     {},
     false,
     State::complete,
     200,
     "x",
     false},
    {"Connection: close",
     "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
     {},
     false,
     State::complete,
     404,
     "",
     false},
    {"interim answers skipped",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
     "HTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nx",
     {},
     false,
     State::complete,
     201,
     "x",
     true},
    {"204 has no body, whatever it declares",
     "HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\n", "abc", false, State::complete, 204, "",
     true},
    {"304 has no body",
     "HTTP/1.1 304 Not Modified\r\n\r\n",
     {},
     false,
     State::complete,
     304,
     "",
     true},
    {"an unasked 101 is final", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n",
     "HTTP/1.1 200 OK\r\n\r\n", false, State::complete, 101, "", false},
    {"declared beyond the limit: stops at the head",
     "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", "01234", false, State::complete, 200, "",
     false, true},
    {"declared at the limit",
     "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789",
     {},
     false,
     State::complete,
     200,
     "0123456789",
     true},
    {"sent beyond the limit",
     "HTTP/1.1 500 x\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n6\r\n67890",
     "1\r\n0\r\n\r\n", false, State::complete, 500, "", false, true},
    {"the next answer is not this one's", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
     "HTTP/1.1 200 OK\r\n\r\n", false, State::complete, 200, "", true},
    {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", {}, false, State::failed},
    {"HTTP/2 status line", "HTTP/2 200\r\n\r\n", {}, false, State::failed},
    {"status below 100", "HTTP/1.1 099 x\r\nContent-Length: 0\r\n\r\n", {}, false, State::failed},
    {"length and chunked together",
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n",
     {},
     false,
     State::failed},
    {"two lengths",
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n",
     {},
     false,
     State::failed},
    {"bad chunk size",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
     {},
     false,
     State::failed},
    {"ended before any byte", "", {}, true, State::failed},
    {"ended in the head", "HTTP/1.1 200 OK\r\nContent-Le", {}, true, State::failed},
    {"ended in the body",
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab",
     {},
     true,
     State::failed},
    {"ended after an interim answer", "HTTP/1.1 100 Continue\r\n\r\n", {}, true, State::failed},
    {"tunnel set up: the rest is the tunnel's", "HTTP/1.1 200 Connection established\r\n\r\n",
     "\x16\x03", false, State::complete, 200, "", true, false, Request::tunnel},
    {"tunnel refused: the proxy's body is read",
     "HTTP/1.1 407 Proxy Auth\r\nContent-Length: 3\r\n\r\nno!",
     {},
     false,
     State::complete,
     407,
     "no!",
     true,
     false,
     Request::tunnel},
};

struct Result {
    State state;
    int status;
    QByteArray body;
    bool keepAlive;
    bool tooLarge;
    qsizetype used;
    bool started;
};

Result run(const Case& c, qsizetype step)
{
    const QByteArray bytes = c.answer + c.after;
    HttpResponseParser parser(kLimit, c.request);
    qsizetype used = 0;
    for (qsizetype at = 0; at < bytes.size() && parser.state() == State::reading; at += step)
        used += parser.feed(bytes.constData() + at, std::min(step, bytes.size() - at));
    if (c.end)
        parser.feedEnd();
    return {parser.state(),     parser.status(),       parser.takeBody(),
            parser.keepAlive(), parser.bodyTooLarge(), used,
            parser.started()};
}

class HttpResponseParserCases : public ::testing::TestWithParam<Case> {};

TEST_P(HttpResponseParserCases, WholeAndByteByByte)
{
    const Case& c = GetParam();
    const qsizetype whole = c.answer.size() + c.after.size() + 1;
    for (const qsizetype step : {whole, qsizetype(1)}) {
        SCOPED_TRACE(step == 1 ? "byte by byte" : "whole");
        const Result r = run(c, step);
        ASSERT_EQ(r.state, c.state);
        EXPECT_EQ(r.started, !c.answer.isEmpty());
        if (c.state != State::complete)
            continue;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.keepAlive, c.keepAlive);
        EXPECT_EQ(r.tooLarge, c.tooLarge);
        // An answer that leaves the connection usable takes its own bytes exactly: the rest
        // is the next answer's (or the tunnel's).
        if (c.keepAlive) {
            EXPECT_EQ(r.used, c.answer.size());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, HttpResponseParserCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                             std::string name;
                             for (const char ch : std::string(info.param.name))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

TEST(HttpResponseParser, EndlessInterimAnswersFail)
{
    HttpResponseParser parser(10);
    for (int i = 0; i < 100 && parser.state() == State::reading; ++i) {
        const QByteArray interim = "HTTP/1.1 102 Processing\r\n\r\n";
        parser.feed(interim.constData(), interim.size());
    }
    EXPECT_EQ(parser.state(), State::failed);
}

TEST(HttpResponseParser, ThirtyTwoInterimAnswersAreTheMost)
{
    const QByteArray interim = "HTTP/1.1 102 Processing\r\n\r\n";
    const QByteArray final = "HTTP/1.1 204 No Content\r\n\r\n";
    for (const auto& [interims, expected] :
         {std::pair{32, State::complete}, std::pair{33, State::failed}}) {
        HttpResponseParser parser(10);
        const QByteArray bytes = interim.repeated(interims) + final;
        parser.feed(bytes.constData(), bytes.size());
        EXPECT_EQ(parser.state(), expected) << interims << " interim answers";
    }
}

TEST(HttpResponseParser, ErrorsNameNoBytesOfTheAnswer)
{
    // An answer may echo what was sent (a token among it): an error says what broke, not what came.
    HttpResponseParser parser(1024);
    const QByteArray bytes =
        "HTTP/1.1 200 OK\r\nX: Bearer secret-token\r\nContent-Length: zz\r\n\r\n";
    parser.feed(bytes.constData(), bytes.size());
    ASSERT_EQ(parser.state(), State::failed);
    EXPECT_FALSE(parser.error().isEmpty());
    EXPECT_FALSE(parser.error().contains(QStringLiteral("secret")));
}

} // namespace
