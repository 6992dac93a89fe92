// The transaction builder and the answers' parsers over JSON alone, no
// member needed: each request is held against the JSON the gateway takes
// (the library's requests have been sent so, byte for byte), and a table of
// answers, well formed and not, against what their types give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cluster/etcd.h"
#include "cluster/names.h"
#include "cluster/record.h"

namespace varno::test {
namespace {

using namespace varno::cluster;

// "a" "v" "p/" "p0" in base64.
constexpr const char* kA = "YQ==";
constexpr const char* kV = "dg==";
constexpr const char* kFolder = "cC8=";
// The end of a folder's range is its name with the last byte raised by one: '/' is 0x2F and '0' is
// 0x30, so the half-open range from "p/" to "p0" holds exactly the keys that start with "p/".
constexpr const char* kFolderEnd = "cDA=";

// One builder call held against its JSON. The expected text is a template: names such as $A stand
// for base64 strings, and Sub must fill them in before the text is parsed and compared.
struct RequestCase {
    const char* what;
    Json built;
    const char* expected;
};

// Asks for the key in the folder that was created last before the given revision: sorted by
// creation from the newest down, the first hit is the nearest predecessor, so a limit of 1 is
// enough.
Range Before(const std::string& folder, std::int64_t revision) {
    Range previous(folder, FolderEnd(folder));
    previous.order = Range::Order::Descend;
    // The bound is inclusive, so the revision itself is kept out by subtracting one: for 12 the
    // request carries "11".
    previous.maxCreateRevision = revision - 1;
    previous.limit = 1;
    previous.keysOnly = true;
    return previous;
}

// The mirror of Before: ascending from revision + 1, so 12 gives a lower bound of "13" and the
// nearest successor comes first. It sets serializable and leaves keysOnly alone, so that between
// them the two helpers show each flag both written and left out.
Range After(const std::string& folder, std::int64_t revision) {
    Range next(folder, FolderEnd(folder));
    next.order = Range::Order::Ascend;
    next.minCreateRevision = revision + 1;
    next.limit = 1;
    next.serializable = true;
    return next;
}

// Fills the $ names of an expected text with their base64 values. The text is taken by value, so
// the table's literal stays as it is and the changed copy is returned.
std::string Sub(std::string text) {
    // The keys of the lock name "a" and of "\u00ff" (whose record the
    // earlier fold put under its own spelling) under the prefix "p/".
    const std::string lockA = Base64("p/lock/a/"), lockAEnd = Base64("p/lock/a0"), recordA = Base64("p/holder/A");
    // The lock folder keeps the name's own spelling, U+00FF as %00FF. The record key folds case
    // first, and the capital of that letter is U+0178, so the same name is recorded under %0178,
    // while the earlier fold left it at %00FF. That is why a look for this name can need two
    // record keys.
    const std::string lockY = Base64("p/lock/%00FF/"), lockYEnd = Base64("p/lock/%00FF0");
    const std::string recordY = Base64("p/holder/%0178"), earlierY = Base64("p/holder/%00FF");
    // The order matters where one name begins another: $LOCKA_END has to be replaced before
    // $LOCKA, and $LOCKY_END before $LOCKY. The other way round, the shorter name would match
    // inside the longer one and leave a stray "_END" behind the base64. The pointers borrow from
    // the strings above, which live until the function returns.
    const std::pair<const char*, const char*> names[] = {{"$A", kA},
                                                         {"$V", kV},
                                                         {"$FOLDER", kFolder},
                                                         {"$END", kFolderEnd},
                                                         {"$LOCKA_END", lockAEnd.c_str()},
                                                         {"$LOCKA", lockA.c_str()},
                                                         {"$RECORDA", recordA.c_str()},
                                                         {"$LOCKY_END", lockYEnd.c_str()},
                                                         {"$LOCKY", lockY.c_str()},
                                                         {"$RECORDY", recordY.c_str()},
                                                         {"$EARLIERY", earlierY.c_str()}};
    for (const auto& [name, value] : names) {
        // The search goes on from where the value was just put in. Base64 contains no '$', so an
        // inserted value cannot match again and the loop ends once the last occurrence is
        // replaced.
        for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
            text.replace(at, std::string(name).size(), value);
        }
    }
    return text;
}

// A transaction within a transaction, with operations in both branches of each level. It is only
// turned into JSON here and never sent. The two compares name the same key but different
// revisions, 7 outside and 8 inside, so a builder that mixed up the levels would produce a visibly
// different text.
Txn GiveUpLike() {
    Txn handOver;
    handOver.If(Compare::CreatedAt("a", 8));
    handOver.Then(Operation::Put("p/", "v"));
    handOver.Then(Operation::Touch("a"));
    handOver.Else(Operation::Put("p/", "a"));
    Txn giveUp;
    giveUp.If(Compare::CreatedAt("a", 7));
    giveUp.Then(Operation::Delete("a"));
    giveUp.Then(Operation::Nested(handOver));
    giveUp.Else(Operation::Read("p/"));
    return giveUp;
}

// Builds each kind of request and compares its JSON with the expected text. The table also pins
// what must be left out: an equality compare has no "result", a put without a lease has no
// "lease", and flags that are not set do not appear.
TEST(EtcdRequests, BuildTheGatewaysJson) {
    Txn empty;
    const KeySpace keys{"p/"};
    // Take or join: a key that does not exist counts as created at revision 0, so the compare over
    // the whole folder holds only while the folder is empty. Then "a" is put with lease 255;
    // otherwise it is read.
    Txn join;
    join.If(Compare::CreatedAt("p/", 0, FolderEnd("p/")));
    join.Then(Operation::Put("a", "v", 255));
    join.Else(Operation::Read("a"));
    // Revisions, versions and leases are expected as decimal strings, while limit is a bare
    // number. The large values are there for range: 9000000000 does not fit in 32 bits, and the
    // lease 7587868213548227076 lies above 2^53, where a double can no longer hold each integer
    // exactly.
    const RequestCase cases[] = {
        {"created at, with a range", Compare::CreatedAt("p/", 0, FolderEnd("p/")).ToJson(),
         R"({"key":"$FOLDER","range_end":"$END","target":"CREATE","create_revision":"0"})"},
        {"created at", Compare::CreatedAt("a", 42).ToJson(),
         R"({"key":"$A","target":"CREATE","create_revision":"42"})"},
        {"created after", Compare::CreatedAfter("p/", FolderEnd("p/"), 41).ToJson(),
         R"({"key":"$FOLDER","range_end":"$END","target":"CREATE","result":"GREATER","create_revision":"41"})"},
        {"modified at", Compare::ModifiedAt("a", 9000000000).ToJson(),
         R"({"key":"$A","target":"MOD","mod_revision":"9000000000"})"},
        {"value is", Compare::ValueIs("a", "v").ToJson(), R"({"key":"$A","target":"VALUE","value":"$V"})"},
        {"version is", Compare::VersionIs("a", 3).ToJson(), R"({"key":"$A","target":"VERSION","version":"3"})"},
        {"put", Operation::Put("a", "v").ToJson(), R"({"request_put":{"key":"$A","value":"$V"}})"},
        {"put with a lease", Operation::Put("a", "v", 7587868213548227076).ToJson(),
         R"({"request_put":{"key":"$A","value":"$V","lease":"7587868213548227076"}})"},
        {"touch", Operation::Touch("a").ToJson(),
         R"({"request_put":{"key":"$A","ignore_value":true,"ignore_lease":true}})"},
        {"read a key", Operation::Read("a").ToJson(), R"({"request_range":{"key":"$A"}})"},
        {"read a folder", Range("p/", FolderEnd("p/")).ToJson(), R"({"key":"$FOLDER","range_end":"$END"})"},
        {"the first key", Operation::Read(FirstKey("p/")).ToJson(),
         R"({"request_range":{"key":"$FOLDER","range_end":"$END","sort_order":"ASCEND","sort_target":"CREATE",
             "limit":1,"keys_only":true}})"},
        {"the key before", Operation::Read(Before("p/", 12)).ToJson(),
         R"({"request_range":{"key":"$FOLDER","range_end":"$END","sort_order":"DESCEND","sort_target":"CREATE",
             "max_create_revision":"11","limit":1,"keys_only":true}})"},
        {"the key after", After("p/", 12).ToJson(),
         R"({"key":"$FOLDER","range_end":"$END","sort_order":"ASCEND","sort_target":"CREATE",
             "min_create_revision":"13","limit":1,"serializable":true})"},
        {"delete", Operation::Delete("a").ToJson(), R"({"request_delete_range":{"key":"$A"}})"},
        {"an empty transaction", empty.ToJson(), R"({"compare":[],"success":[],"failure":[]})"},
        {"a look", LookRequest(keys, u"a", false).ToJson(),
         R"({"compare":[],"success":[{"request_range":{"key":"$LOCKA","range_end":"$LOCKA_END","sort_order":"ASCEND",
             "sort_target":"CREATE","limit":1,"keys_only":true}},{"request_range":{"key":"$RECORDA"}}],"failure":[]})"},
        {"a look, also where the earlier fold recorded", LookRequest(keys, u"\u00ff", true).ToJson(),
         R"({"compare":[],"success":[{"request_range":{"key":"$LOCKY","range_end":"$LOCKY_END","sort_order":"ASCEND",
             "sort_target":"CREATE","limit":1,"keys_only":true,"serializable":true}},
             {"request_range":{"key":"$RECORDY","serializable":true}},
             {"request_range":{"key":"$EARLIERY","serializable":true}}],"failure":[]})"},
        {"take or join", join.ToJson(),
         R"({"compare":[{"key":"$FOLDER","range_end":"$END","target":"CREATE","create_revision":"0"}],
             "success":[{"request_put":{"key":"$A","value":"$V","lease":"255"}}],
             "failure":[{"request_range":{"key":"$A"}}]})"},
        {"a nested transaction", GiveUpLike().ToJson(),
         R"({"compare":[{"key":"$A","target":"CREATE","create_revision":"7"}],
             "success":[{"request_delete_range":{"key":"$A"}},
                        {"request_txn":{"compare":[{"key":"$A","target":"CREATE","create_revision":"8"}],
                                        "success":[{"request_put":{"key":"$FOLDER","value":"$V"}},
                                                   {"request_put":{"key":"$A","ignore_value":true,"ignore_lease":true}}],
                                        "failure":[{"request_put":{"key":"$FOLDER","value":"$A"}}]}}],
             "failure":[{"request_range":{"key":"$FOLDER"}}]})"},
    };
    for (const RequestCase& c : cases) {
        // With exceptions turned off, a malformed expectation comes back as a discarded value,
        // which the next line reports by case name. Parsing also drops the line breaks and
        // indentation of the raw literals, so they play no part in the comparison.
        const Json expected = Json::parse(Sub(c.expected), nullptr, false);
        ASSERT_FALSE(expected.is_discarded()) << c.what;
        // Equal values dump to equal bytes, numbers and strings kept apart.
        EXPECT_EQ(c.built.dump(), expected.dump()) << c.what;
    }
}

// The cluster answers with the responses of the branch that ran and no others, so a reply's index
// must start from 0 in each branch. Here the two Then calls give 0 and 1, and the Else calls give
// 0 and 1 again rather than 2 and 3.
TEST(EtcdRequests, RepliesCountWithinTheirBranch) {
    Txn txn;
    txn.If(Compare::CreatedAt("a", 1));
    EXPECT_EQ(txn.Then(Operation::Put("a", "v")).index, 0u);
    EXPECT_EQ(txn.Then(Operation::Read("a")).index, 1u);
    EXPECT_EQ(txn.Else(Operation::Read("a")).index, 0u);
    EXPECT_EQ(txn.Else(Operation::Delete("a")).index, 1u);
}

// One transaction answer and what TxnResult must make of it. The other fields are checked even
// where ok is false: an answer whose responses are no list is not ok, yet still reports succeeded
// as true.
struct AnswerCase {
    const char* what;
    const char* answer;
    bool ok;
    bool succeeded;
    std::int64_t revision;
    std::size_t size;
    // One kind for each response, in order. The test walks this list and not size, so a list
    // shorter than size would leave the later responses unchecked.
    std::vector<Response::Kind> kinds;
    // The first key of the reply at index 0 and at index 1; null for none.
    const char* firstKey0;
    // Null and "" differ here: null means that no key may be found, "" that a key is found and is
    // empty, as for the one that does not decode.
    const char* firstKey1;
};

TEST(EtcdAnswers, TransactionsParseOnce) {
    using Kind = Response::Kind;
    // Missing parts have fixed readings: no succeeded is false, no header is revision 0, no
    // responses is size 0. A response of unknown kind still keeps its place; were it dropped, the
    // range after it would move from index 1 to 0 and every Reply taken from the builder would
    // point at the wrong response.
    const AnswerCase cases[] = {
        {"taken",
         R"({"header":{"revision":"12"},"succeeded":true,"responses":[{"response_put":{"header":{}}},
             {"response_put":{}}]})",
         true,
         true,
         12,
         2,
         {Kind::Put, Kind::Put},
         nullptr,
         nullptr},
        {"joined: the gateway leaves out a false succeeded",
         R"({"header":{"revision":"9"},"responses":[{"response_put":{}},{"response_range":{"header":{},
             "kvs":[{"key":"YQ==","value":"dg==","create_revision":"5"}],"count":"1"}}]})",
         true,
         false,
         9,
         2,
         {Kind::Put, Kind::Range},
         nullptr,
         "a"},
        {"a range that found nothing",
         R"({"header":{"revision":"3"},"responses":[{"response_range":{}},
             {"response_range":{"kvs":[]}}]})",
         true,
         false,
         3,
         2,
         {Kind::Range, Kind::Range},
         nullptr,
         nullptr},
        {"delete and nested",
         R"({"succeeded":true,"responses":[{"response_delete_range":{"deleted":"1"}},
             {"response_txn":{"succeeded":true}}]})",
         true,
         true,
         0,
         2,
         {Kind::DeleteRange, Kind::Txn},
         nullptr,
         nullptr},
        {"a revision as a number",
         R"({"header":{"revision":77},"succeeded":false})",
         true,
         false,
         77,
         0,
         {},
         nullptr,
         nullptr},
        {"a response of no known kind",
         R"({"responses":[{"response_lease":{}},{"response_range":{"kvs":[
             {"key":"Yg=="}]}}]})",
         true,
         false,
         0,
         2,
         {Kind::Unknown, Kind::Range},
         nullptr,
         "b"},
        {"kvs that are no list",
         R"({"responses":[{"response_range":{"kvs":{"key":"YQ=="}}}]})",
         true,
         false,
         0,
         1,
         {Kind::Range},
         nullptr,
         nullptr},
        {"succeeded as a string",
         R"({"succeeded":"true","header":{"revision":"4"}})",
         true,
         false,
         4,
         0,
         {},
         nullptr,
         nullptr},
        {"responses that are no list",
         R"({"succeeded":true,"responses":{"response_put":{}}})",
         false,
         true,
         0,
         0,
         {},
         nullptr,
         nullptr},
        {"no object", R"([{"succeeded":true}])", false, false, 0, 0, {}, nullptr, nullptr},
        // A key that is no base64 decodes as the empty key, as it always has.
        {"a key that is no base64",
         R"({"responses":[{"response_range":{"kvs":[{"key":"%%"}]}}]})",
         true,
         false,
         0,
         1,
         {Kind::Range},
         "",
         nullptr},
    };
    for (const AnswerCase& c : cases) {
        const Json answer = Json::parse(c.answer, nullptr, false);
        ASSERT_FALSE(answer.is_discarded()) << c.what;
        const TxnResult result(answer);
        EXPECT_EQ(result.is_ok(), c.ok) << c.what;
        EXPECT_EQ(result.succeeded(), c.succeeded) << c.what;
        EXPECT_EQ(result.revision(), c.revision) << c.what;
        // Fatal on a mismatch, since the checks below index the responses by the expected count.
        ASSERT_EQ(result.size(), c.size) << c.what;
        for (std::size_t i = 0; i < c.kinds.size(); ++i) {
            ASSERT_NE(result.response(Reply{i}), nullptr) << c.what;
            EXPECT_EQ(result.response(Reply{i})->kind, c.kinds[i]) << c.what << " #" << i;
        }
        // The index one past the last must give null and not fail; for an answer without responses
        // that is index 0.
        EXPECT_EQ(result.response(Reply{c.size}), nullptr) << c.what;
        const char* firstKeys[] = {c.firstKey0, c.firstKey1};
        // Both indices are tried whatever the size, so first is also asked for replies the answer
        // does not have, and for puts and deletes, which carry no keys. Each of these must give
        // null.
        for (std::size_t i = 0; i < 2; ++i) {
            const KeyValue* kv = result.first(Reply{i});
            // Compares whether there is a key at all before its text, and stops the test on a
            // mismatch, so the expected pointer is not null when the key is compared below.
            ASSERT_EQ(kv != nullptr, firstKeys[i] != nullptr) << c.what << " #" << i;
            if (kv != nullptr) {
                EXPECT_EQ(kv->key, firstKeys[i]) << c.what << " #" << i;
            }
        }
    }
}

TEST(EtcdAnswers, KeyValuesCarryEveryField) {
    // The first key has all its fields, its numbers written as strings as the gateway sends them;
    // the second has only its name, to show what absent fields become.
    const Json answer = Json::parse(
        R"({"header":{"revision":"20"},"responses":[{"response_range":{"kvs":[
            {"key":"YQ==","value":"dg==","create_revision":"5","mod_revision":"6","version":"2",
             "lease":"7587868213548227076"},{"key":"Yg=="}]}},{"response_delete_range":{"deleted":"3"}}]})",
        nullptr, false);
    const TxnResult result(answer);
    const Response* range = result.response(Reply{0});
    ASSERT_NE(range, nullptr);
    // Fatal, because both elements are indexed below.
    ASSERT_EQ(range->kvs.size(), 2u);
    const KeyValue& kv = range->kvs[0];
    EXPECT_EQ(kv.key, "a");
    EXPECT_EQ(kv.value, "v");
    EXPECT_EQ(kv.createRevision, 5);
    EXPECT_EQ(kv.modRevision, 6);
    EXPECT_EQ(kv.version, 2);
    // Above 2^53, so this fails if the ID passes through a double on its way from the string.
    EXPECT_EQ(kv.lease, 7587868213548227076);
    EXPECT_EQ(range->kvs[1].key, "b");
    // A number the answer leaves out reads as 0, not as the value of the key before it.
    EXPECT_EQ(range->kvs[1].createRevision, 0);
    ASSERT_NE(result.response(Reply{1}), nullptr);
    EXPECT_EQ(result.response(Reply{1})->deleted, 3);
    // A delete's response has no keys to give.
    EXPECT_EQ(result.first(Reply{1}), nullptr);
}

// The answer to a plain range request, where kvs stands at the top level instead of inside a
// transaction's response.
struct RangeCase {
    const char* what;
    const char* answer;
    bool ok;
    std::vector<std::string> keys;
};

// RangeResult is stricter about kvs than TxnResult: a kvs that is no list makes the whole answer
// not ok, whereas inside a transaction it only leaves that range without keys. A missing kvs is
// well formed in both and means that nothing was found.
TEST(EtcdAnswers, RangesParseOnce) {
    const RangeCase cases[] = {
        {"two keys",
         R"({"header":{"revision":"5"},"kvs":[{"key":"YQ=="},{"key":"Yg=="}],"count":"2"})",
         true,
         {"a", "b"}},
        {"none: the gateway leaves kvs out", R"({"header":{"revision":"5"}})", true, {}},
        {"kvs that are no list", R"({"kvs":"YQ=="})", false, {}},
        {"no object", R"("kvs")", false, {}},
    };
    for (const RangeCase& c : cases) {
        const Json answer = Json::parse(c.answer, nullptr, false);
        ASSERT_FALSE(answer.is_discarded()) << c.what;
        const RangeResult result(answer);
        EXPECT_EQ(result.is_ok(), c.ok) << c.what;
        std::vector<std::string> keys;
        for (const KeyValue& kv : result.kvs) keys.push_back(kv.key);
        EXPECT_EQ(keys, c.keys) << c.what;
        // A null first is turned into an empty string so that one comparison covers both outcomes.
        // This works because no case in the table expects a key that is itself empty.
        EXPECT_EQ(result.first() == nullptr ? std::string() : result.first()->key,
                  c.keys.empty() ? std::string() : c.keys[0])
            << c.what;
    }
}

}  // namespace
}  // namespace varno::test
