// The etcd gateway's JSON, apart from any connection: keys and values
// travel base64-encoded, 64-bit numbers as strings.
// Divisions: the JSON members; requests (range, compare, operation,
// transaction); answers (range, transaction) parsed once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/json.h"

namespace varno::cluster {

std::string Base64(std::string_view bytes);
bool FromBase64(std::string_view text, std::string* bytes);

// The member of object called name, or null when object is no object or has
// no such member.
const Json* Member(const Json& object, const char* name);
// An int64 the gateway sent as a string (or a number); 0 when missing.
std::int64_t Number(const Json& object, const char* name);
// A base64 member decoded; empty when missing.
std::string Bytes(const Json& object, const char* name);

// ---- Requests: a range, a compare, an operation, a transaction. Each makes
// the JSON the gateway takes; nothing else writes a request's members.

// A read of key, or with end of every key in [key, end).
struct Range {
    enum class Order { None, Ascend, Descend };  // by create revision
    explicit Range(std::string from, std::string rangeEnd = {}) : key(std::move(from)), end(std::move(rangeEnd)) {}
    std::string key;
    std::string end;
    Order order = Order::None;
    std::int64_t limit = 0;  // 0: all
    bool keysOnly = false;
    // Answered by the member asked, from what it has applied so far.
    bool serializable = false;
    std::int64_t minCreateRevision = 0;  // 0: no bound
    std::int64_t maxCreateRevision = 0;

    Json ToJson() const;
};

// A condition of a transaction on the key (or, with an end, on every key of
// the range).
struct Compare {
    enum class Target { Create, Mod, Value, Version };
    enum class Result { Equal, Greater, Less, NotEqual };
    std::string key;
    std::string end;
    Target target = Target::Create;
    Result result = Result::Equal;
    std::int64_t revision = 0;  // of Create and Mod; the count of Version
    std::string value;          // of Value

    // Created at revision; 0 says the key (every key of the range) is absent.
    static Compare CreatedAt(const std::string& key, std::int64_t revision, const std::string& end = {});
    // Every key of the range was created after revision.
    static Compare CreatedAfter(const std::string& key, const std::string& end, std::int64_t revision);
    static Compare ModifiedAt(const std::string& key, std::int64_t revision);
    static Compare ValueIs(const std::string& key, const std::string& value);
    static Compare VersionIs(const std::string& key, std::int64_t version);
    Json ToJson() const;
};

class Txn;

// One operation of a transaction's success or failure branch.
class Operation {
public:
    // lease 0: none.
    static Operation Put(const std::string& key, const std::string& value, std::int64_t lease = 0);
    // Writes key again as it is, value and lease: a mark in its watchers' stream.
    static Operation Touch(const std::string& key);
    static Operation Read(const Range& range);
    static Operation Read(const std::string& key) { return Read(Range{key}); }
    static Operation Delete(const std::string& key);
    static Operation Nested(const Txn& txn);
    const Json& ToJson() const { return request_; }

private:
    Operation(const char* kind, Json request) : request_({{kind, std::move(request)}}) {}
    Json request_;
};

// Where an operation's response stands among those of the branch that ran.
struct Reply {
    std::size_t index = 0;
};

class Txn {
public:
    Txn& If(const Compare& compare);
    Reply Then(const Operation& operation);
    Reply Else(const Operation& operation);
    Json ToJson() const;

private:
    Json compare_ = Json::array();
    Json success_ = Json::array();
    Json failure_ = Json::array();
};

// ---- Answers: parsed once, read through their types.

// A key of a range answer, its key and value decoded.
struct KeyValue {
    std::string key;
    std::string value;
    std::int64_t createRevision = 0;
    std::int64_t modRevision = 0;
    std::int64_t version = 0;
    std::int64_t lease = 0;
};

struct RangeResult {
    explicit RangeResult(const Json& answer);
    // The answer was a range's: an object whose kvs, if any, are a list.
    bool is_ok() const { return ok; }
    // The first key, or null when the range found none.
    const KeyValue* first() const { return kvs.empty() ? nullptr : &kvs.front(); }

    bool ok = false;
    std::vector<KeyValue> kvs;
};

// The response of one operation of the branch that ran.
struct Response {
    enum class Kind { Unknown, Range, Put, DeleteRange, Txn };
    explicit Response(const Json& response);
    Kind kind = Kind::Unknown;
    std::vector<KeyValue> kvs;  // of Range
    std::int64_t deleted = 0;   // of DeleteRange
};

class TxnResult {
public:
    explicit TxnResult(const Json& answer);
    // The answer was a transaction's: an object whose responses, if any,
    // are a list.
    bool is_ok() const { return ok_; }
    bool succeeded() const { return succeeded_; }
    // The store's revision once the transaction was applied.
    std::int64_t revision() const { return revision_; }
    std::size_t size() const { return responses_.size(); }
    // Null when the branch that ran has no such response.
    const Response* response(Reply reply) const;
    // The first key that the reply's range found; null when it found none,
    // or the reply is no range's.
    const KeyValue* first(Reply reply) const;

private:
    bool ok_ = false;
    bool succeeded_ = false;
    std::int64_t revision_ = 0;
    std::vector<Response> responses_;
};

}  // namespace varno::cluster
