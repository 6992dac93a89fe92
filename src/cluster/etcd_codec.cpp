// The codec of the etcd gateway's JSON: base64, the members an answer is
// read by, the requests' JSON (range, compare, operation, transaction) and
// the answers' parsing (range, transaction); no connection and no state.
#include "cluster/etcd_codec.h"

#include <cstdlib>

namespace varno::cluster {
namespace {

// A character's position is its six-bit value, and Sextet holds the same mapping in reverse, so
// the two must change together.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Takes '-' and '_' of the URL-safe alphabet as well as '+' and '/', though Base64 writes only the
// latter. '=' gives -1 like any other foreign character, so FromBase64 must look for padding
// first.
int Sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

}  // namespace

std::string Base64(std::string_view bytes) {
    std::string text;
    // Each started group of three bytes becomes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap round for an input shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts to uint8_t keep a char of 0x80 or above from being sign-extended over its
        // neighbours' bits. "Man" is 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
        const unsigned v =
            (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += kAlphabet[(v >> 6) & 63];
        text += kAlphabet[v & 63];
    }
    // One byte left over fills two characters, the second padded with zero bits: "M" gives 19 and
    // 16, so "TQ==". Two bytes fill three: "Ma" gives "TWE=".
    if (i + 1 == bytes.size()) {
        const unsigned v = std::uint8_t(bytes[i]) << 16;
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += "==";
    } else if (i + 2 == bytes.size()) {
        const unsigned v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += kAlphabet[(v >> 6) & 63];
        text += '=';
    }
    return text;
}

// Shifts six bits in per character and takes a byte out whenever eight are waiting. Padding may be
// absent, and reading stops at the first '='. On false, bytes still holds what was decoded before
// the bad character, so a caller must discard it, as Bytes does.
bool FromBase64(std::string_view text, std::string* bytes) {
    bytes->clear();
    unsigned buffer = 0;
    int bits = 0;
    for (const char c : text) {
        if (c == '=') break;
        const int value = Sextet(c);
        if (value < 0) return false;
        buffer = (buffer << 6) | static_cast<unsigned>(value);
        bits += 6;
        if (bits >= 8) {
            // For "TWFu", 'T' and 'W' make 12 bits, 1238; shifted right by 4 that is 77, 'M', and
            // four bits wait for the next character. Bits already used stay in buffer, and the
            // mask drops them.
            bits -= 8;
            *bytes += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return true;
}

// The pointer leads into object and is good only while object lives unchanged. Null stands both
// for a missing member and for an object that is none.
const Json* Member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// Protobuf's JSON mapping writes 64-bit integers as strings and smaller ones as numbers, so both
// are read. It may also leave out a zero field, which is why a missing member counts as 0; the
// caller cannot tell the two apart.
std::int64_t Number(const Json& object, const char* name) {
    const Json* value = Member(object, name);
    if (value == nullptr) return 0;
    if (value->is_string()) return std::strtoll(value->get_ref<const std::string&>().c_str(), nullptr, 10);
    if (value->is_number_integer()) return value->get<std::int64_t>();
    return 0;
}

// Missing, not a string and not base64 all give an empty result, the same as a value that is
// really empty.
std::string Bytes(const Json& object, const char* name) {
    const Json* value = Member(object, name);
    std::string bytes;
    if (value == nullptr || !value->is_string() || !FromBase64(value->get_ref<const std::string&>(), &bytes)) return {};
    return bytes;
}

const char* CompareTargetName(Compare::Target target) {
    switch (target) {
        case Compare::Target::Create:
            return "CREATE";
        case Compare::Target::Mod:
            return "MOD";
        case Compare::Target::Value:
            return "VALUE";
        case Compare::Target::Version:
            return "VERSION";
    }
    return "CREATE";
}

const char* CompareResultName(Compare::Result result) {
    switch (result) {
        case Compare::Result::Equal:
            return "EQUAL";
        case Compare::Result::Greater:
            return "GREATER";
        case Compare::Result::Less:
            return "LESS";
        case Compare::Result::NotEqual:
            return "NOT_EQUAL";
    }
    return "EQUAL";
}

Json Range::ToJson() const {
    Json range = {{"key", Base64(key)}};
    // Without range_end etcd reads the single key; with it, the keys from key up to but not
    // including end.
    if (!end.empty()) range["range_end"] = Base64(end);
    if (order != Order::None) {
        range["sort_order"] = order == Order::Ascend ? "ASCEND" : "DESCEND";
        range["sort_target"] = "CREATE";
    }
    // Zero means no bound. Revisions go as strings because a JSON number read as a double is exact
    // only up to 2^53.
    if (minCreateRevision != 0) range["min_create_revision"] = std::to_string(minCreateRevision);
    if (maxCreateRevision != 0) range["max_create_revision"] = std::to_string(maxCreateRevision);
    if (limit != 0) range["limit"] = limit;
    if (keysOnly) range["keys_only"] = true;
    if (serializable) range["serializable"] = true;
    return range;
}

// Sets neither target nor result, so it rests on Compare's defaults for both; the other revision
// compares start here and change one field. In etcd a key that does not exist has create revision
// 0, so revision 0 asks for its absence.
Compare Compare::CreatedAt(const std::string& key, std::int64_t revision, const std::string& end) {
    Compare compare;
    compare.key = key;
    compare.end = end;
    compare.revision = revision;
    return compare;
}

// Here end comes before revision, the other way round from CreatedAt.
Compare Compare::CreatedAfter(const std::string& key, const std::string& end, std::int64_t revision) {
    Compare compare = CreatedAt(key, revision, end);
    compare.result = Result::Greater;
    return compare;
}

Compare Compare::ModifiedAt(const std::string& key, std::int64_t revision) {
    Compare compare = CreatedAt(key, revision);
    compare.target = Target::Mod;
    return compare;
}

Compare Compare::ValueIs(const std::string& key, const std::string& value) {
    Compare compare;
    compare.key = key;
    compare.target = Target::Value;
    compare.value = value;
    return compare;
}

// The version travels in the revision field, and ToJson writes it out under "version" because of
// the target.
Compare Compare::VersionIs(const std::string& key, std::int64_t version) {
    Compare compare = CreatedAt(key, version);
    compare.target = Target::Version;
    return compare;
}

Json Compare::ToJson() const {
    Json compare = {{"key", Base64(key)}, {"target", CompareTargetName(target)}};
    if (!end.empty()) compare["range_end"] = Base64(end);
    // The gateway reads a missing result as EQUAL, and so it is sent.
    if (result != Result::Equal) compare["result"] = CompareResultName(result);
    // The operand's member must match the target, so just one of the four is written.
    switch (target) {
        case Target::Create:
            compare["create_revision"] = std::to_string(revision);
            break;
        case Target::Mod:
            compare["mod_revision"] = std::to_string(revision);
            break;
        case Target::Version:
            compare["version"] = std::to_string(revision);
            break;
        case Target::Value:
            compare["value"] = Base64(value);
            break;
    }
    return compare;
}

Operation Operation::Put(const std::string& key, const std::string& value, std::int64_t lease) {
    Json put = {{"key", Base64(key)}, {"value", Base64(value)}};
    if (lease != 0) put["lease"] = std::to_string(lease);
    return Operation("request_put", std::move(put));
}

// Writes the key with its value and lease kept, so only its mod revision and version move on. etcd
// answers with an error when the key does not exist.
Operation Operation::Touch(const std::string& key) {
    return Operation("request_put", {{"key", Base64(key)}, {"ignore_value", true}, {"ignore_lease", true}});
}

Operation Operation::Read(const Range& range) { return Operation("request_range", range.ToJson()); }

Operation Operation::Delete(const std::string& key) {
    return Operation("request_delete_range", {{"key", Base64(key)}});
}

// txn is turned into JSON here, so what is added to it afterwards does not reach the nested one.
Operation Operation::Nested(const Txn& txn) { return Operation("request_txn", txn.ToJson()); }

Txn& Txn::If(const Compare& compare) {
    compare_.push_back(compare.ToJson());
    return *this;
}

// The Reply is the operation's place in its own branch. Else counts from 0 too, so a Reply means
// something only once the result's succeeded flag shows which branch ran.
Reply Txn::Then(const Operation& operation) {
    success_.push_back(operation.ToJson());
    return {success_.size() - 1};
}

Reply Txn::Else(const Operation& operation) {
    failure_.push_back(operation.ToJson());
    return {failure_.size() - 1};
}

Json Txn::ToJson() const { return {{"compare", compare_}, {"success", success_}, {"failure", failure_}}; }

namespace {

// The key-values of a range's answer; false when kvs is there and no list.
bool ParseKeyValues(const Json& range, std::vector<KeyValue>* kvs) {
    const Json* list = Member(range, "kvs");
    // An empty list may be left out of the answer, so no kvs means no keys found and not an error.
    if (list == nullptr) return true;
    if (!list->is_array()) return false;
    for (const Json& kv : *list) {
        kvs->push_back({Bytes(kv, "key"), Bytes(kv, "value"), Number(kv, "create_revision"), Number(kv, "mod_revision"),
                        Number(kv, "version"), Number(kv, "lease")});
    }
    return true;
}

}  // namespace

RangeResult::RangeResult(const Json& answer) { ok = answer.is_object() && ParseKeyValues(answer, &kvs); }

// A nested transaction is recorded by kind alone; its own responses are not parsed. When no known
// member is present, kind keeps its default.
Response::Response(const Json& response) {
    if (const Json* range = Member(response, "response_range"); range != nullptr) {
        // A range whose kvs are no list found nothing.
        if (!ParseKeyValues(*range, &kvs)) kvs.clear();
        kind = Kind::Range;
    } else if (Member(response, "response_put") != nullptr) {
        kind = Kind::Put;
    } else if (const Json* deletion = Member(response, "response_delete_range"); deletion != nullptr) {
        kind = Kind::DeleteRange;
        deleted = Number(*deletion, "deleted");
    } else if (Member(response, "response_txn") != nullptr) {
        kind = Kind::Txn;
    }
}

TxnResult::TxnResult(const Json& answer) {
    if (!answer.is_object()) return;
    const Json* succeeded = Member(answer, "succeeded");
    // A missing flag reads as false, since protobuf's JSON may omit a false field: the Else branch
    // ran.
    succeeded_ = succeeded != nullptr && succeeded->is_boolean() && succeeded->get<bool>();
    if (const Json* header = Member(answer, "header"); header != nullptr) revision_ = Number(*header, "revision");
    const Json* responses = Member(answer, "responses");
    if (responses != nullptr && !responses->is_array()) return;
    if (responses != nullptr) {
        // Unrecognised responses are kept as well, so that positions still agree with the indexes
        // Then and Else handed out.
        for (const Json& response : *responses) responses_.emplace_back(response);
    }
    ok_ = true;
}

// Null when the answer holds fewer responses than the index needs. The pointer leads into this
// result and must not outlive it.
const Response* TxnResult::response(Reply reply) const {
    return reply.index < responses_.size() ? &responses_[reply.index] : nullptr;
}

const KeyValue* TxnResult::first(Reply reply) const {
    const Response* found = response(reply);
    return found == nullptr || found->kind != Response::Kind::Range || found->kvs.empty() ? nullptr
                                                                                          : &found->kvs.front();
}

}  // namespace varno::cluster
