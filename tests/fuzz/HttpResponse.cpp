// An answer read from a connection's bytes: any bytes, in any chunking, give the same reading,
// and a complete answer keeps within its limit.
#include "FuzzSupport.h"

#include "Services/HttpResponseParser.h"

namespace {

struct Reading {
    HttpResponseParser::State state;
    int status;
    QByteArray body;
    bool tooLarge;
    bool keepAlive;
    bool operator==(const Reading&) const = default;
};

Reading read(const QByteArray& bytes, qsizetype step, qint64 limit,
             HttpResponseParser::Request request, bool end)
{
    HttpResponseParser parser(limit, request);
    qsizetype used = 0;
    for (qsizetype at = 0;
         at < bytes.size() && parser.state() == HttpResponseParser::State::reading; at += step) {
        const qsizetype n = std::min(step, bytes.size() - at);
        const qsizetype taken = parser.feed(bytes.constData() + at, n);
        Fuzz::check(taken >= 0 && taken <= n, "more bytes taken than given");
        used += taken;
    }
    if (end)
        parser.feedEnd();
    const Reading r{parser.state(), parser.status(), parser.takeBody(), parser.bodyTooLarge(),
                    parser.keepAlive()};
    Fuzz::check(r.body.size() <= limit, "a body beyond the limit was kept");
    if (r.state == HttpResponseParser::State::complete) {
        Fuzz::check(r.status >= 101 && r.status <= 999, "a complete answer without a final status");
        Fuzz::check(!r.tooLarge || (r.body.isEmpty() && !r.keepAlive),
                    "an answer too large keeps its body or its connection");
    } else {
        Fuzz::check(!r.keepAlive, "an answer not complete keeps its connection");
    }
    if (r.state == HttpResponseParser::State::failed)
        Fuzz::check(!parser.error().isEmpty(), "a failure without a reason");
    return r;
}

} // namespace

// First byte: bit 0 a tunnel request, bit 1 the connection ends after the bytes, the rest the
// chunk size; second byte: the body limit; then the connection's bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const auto request =
        (data[0] & 1) ? HttpResponseParser::Request::tunnel : HttpResponseParser::Request::other;
    const bool end = data[0] & 2;
    const qsizetype step = (data[0] >> 2) + 1;
    const qint64 limit = data[1] * 4;
    const QByteArray bytes = Fuzz::bytes(data + 2, size - 2);
    const Reading whole = read(bytes, bytes.size() + 1, limit, request, end);
    const Reading chunked = read(bytes, step, limit, request, end);
    Fuzz::check(whole == chunked, "the chunking changed the reading");
    return 0;
}
