// An HTTP/1.1 response read from bytes as they arrive: no socket, no
// allocation, every part bounded. The connection feeds it what it received
// and is told, one step at a time, that it needs more, that the head is
// complete, that a part of the body is at hand, that the answer is done, or
// that what came is no answer this client takes.
//
// Divisions: the limits; the steps; the parser (head lines, then the body as
// the head frames it: by length, in chunks, or until the connection ends).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace varno::cluster {

// The gateway's heads are a few hundred bytes, and no answer this client asks
// for comes near a MiB: a peer announcing more is no etcd member of ours.
constexpr std::size_t kMaxHeadBytes = 16384;
constexpr std::uint64_t kMaxBodyBytes = std::uint64_t(4) << 20;
// One line of the head, a chunk's size line, a trailer line.
constexpr std::size_t kMaxLineBytes = 4096;

enum class ParseStep {
    NeedMore,  // every byte fed was taken; feed more
    Head,      // the head is complete: status() and keepsConnection() hold
    BodyPart,  // *part holds the next bytes of the body
    Done,      // the answer is complete
    Error,     // not an answer: malformed, or beyond a limit
};

class ResponseParser {
public:
    explicit ResponseParser(std::uint64_t maxBody = kMaxBodyBytes) : maxBody_(maxBody) {}

    // Readies the parser for the next answer on the connection.
    void Start();

    // Takes a prefix of bytes (*used says how much) and reports one step.
    // A BodyPart's *part lies within bytes. Once Done or Error, it stays so.
    ParseStep Feed(const char* bytes, std::size_t size, std::size_t* used, std::string_view* part);

    // The connection ended: Done when that is how the body ends, else Error.
    ParseStep End();

    int status() const { return status_; }
    // False when the server closes the connection after this answer.
    bool keepsConnection() const { return !closeAfter_; }

private:
    enum class State {
        StatusLine,
        HeaderLine,
        SizedBody,
        BodyUntilClose,
        ChunkSize,
        ChunkData,
        ChunkDataEnd,
        Trailer,
        Done,
        Failed,
    };

    // Gathers bytes up to and including '\n' into line_; true once a whole
    // line is there (without its CRLF in *line).
    bool GatherLine(const char* bytes, std::size_t size, std::size_t* used, std::string_view* line, bool* tooLong);
    bool TakeStatusLine(std::string_view line);
    bool TakeHeaderLine(std::string_view line);
    // After the head's empty line: where the body starts.
    State BodyState() const;
    bool TakeChunkSize(std::string_view line);
    ParseStep Fail();

    std::uint64_t maxBody_;
    State state_ = State::StatusLine;
    int status_ = 0;
    bool closeAfter_ = false;
    bool chunked_ = false;
    bool sized_ = false;
    std::uint64_t length_ = 0;     // Content-Length, when sized_
    std::uint64_t remaining_ = 0;  // of the sized body, or of the current chunk
    std::uint64_t bodyBytes_ = 0;  // of the body so far
    std::size_t headBytes_ = 0;    // of the head, or of the trailers, so far
    std::size_t lineLength_ = 0;
    char line_[kMaxLineBytes];
};

}  // namespace varno::cluster
