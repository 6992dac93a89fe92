// varno list: every recorded lock name with its state and holder, as a
// table for a person or as exact JSON for a script.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cluster.h"
#include "commands.h"
#include "common/utf16.h"
#include "exit_codes.h"
#include "refusal.h"
#include "store/holder_list.h"
#include "system.h"

namespace varno::tool {
namespace {

constexpr char kListUsage[] =
    "usage: varno list [--json]\n"
    "\n"
    "Prints every recorded lock name with its state (held, free, abandoned)\n"
    "and its recorded holder, who holds it or held it last, as a table or as\n"
    "JSON ([{\"lock\": ..., \"state\": ..., \"holder\": ...}, ...]). On a terminal\n"
    "the table fits its width (or $COLUMNS): names too long are cut, and the\n"
    "cut is marked with an ellipsis; written to a file or a pipe, names are whole.\n"
    "\n";
const StatusMeaning kListStatuses[] = {
    {kExitSuccess, "listed"},
    {kExitUsage, "wrong usage"},
    {kExitInternal, "the record cannot be read, or the namespace is refused (the message says why)"}};

constexpr std::size_t kFallbackColumns = 80;
constexpr std::size_t kGap = 2;  // between the columns

using Record = std::pair<Text, Text>;  // lock name, holder name

struct Row {
    Text lock;
    const char* state;
    Text holder;
};

std::string Json(const std::vector<Row>& rows) {
    std::string out = "[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        out += (i == 0 ? "\n  " : ",\n  ");
        out += "{\"lock\": " + JsonString(rows[i].lock) + ", \"state\": \"" + rows[i].state +
               "\", \"holder\": " + JsonString(rows[i].holder) + "}";
    }
    return out + (rows.empty() ? "]\n" : "\n]\n");
}

// The width to fit the table to: none for a file or a pipe, which get whole
// names; on a terminal $COLUMNS when set, as ls and ps read it, else the
// terminal's own.
std::optional<std::size_t> ColumnsToFit() {
    if (!IsTerminal(stdout)) return std::nullopt;
    if (const char* columns = std::getenv("COLUMNS")) {
        char* end = nullptr;
        const long value = std::strtol(columns, &end, 10);
        if (end != columns && *end == 0 && value > 0) return static_cast<std::size_t>(value);
    }
    const std::size_t terminal = TerminalColumns(stdout);
    return terminal > 0 ? terminal : kFallbackColumns;
}

struct ColumnWidths {
    std::size_t lock;
    std::size_t holder;
};

// Each column as wide as its longest cell, while the row fits; when it does
// not, a column that needs less than half the row keeps its width and the
// other takes the rest, else they share it equally.
ColumnWidths FitColumns(std::size_t lockNeeds, std::size_t holderNeeds, std::optional<std::size_t> columns) {
    if (!columns || lockNeeds + kGap + holderNeeds <= *columns) return {lockNeeds, holderNeeds};
    const std::size_t room = *columns > kGap ? *columns - kGap : 0;
    const std::size_t half = room / 2;
    if (holderNeeds <= half) return {room - holderNeeds, holderNeeds};
    if (lockNeeds <= room - half) return {lockNeeds, room - lockNeeds};
    return {room - half, half};
}

// The state column is as wide as its longest word, and never cut: the
// names share what is left of the row.
std::string Table(const std::vector<Row>& records, std::optional<std::size_t> columns) {
    struct Cells3 {
        std::string lock, state, holder;
    };
    std::vector<Cells3> rows{{"LOCK", "STATE", "HOLDER"}};
    for (const Row& row : records) rows.push_back({Shown(row.lock), row.state, Shown(row.holder)});
    std::size_t lockNeeds = 0, stateWidth = 0, holderNeeds = 0;
    for (const Cells3& row : rows) {
        lockNeeds = std::max(lockNeeds, Cells(row.lock));
        stateWidth = std::max(stateWidth, row.state.size());
        holderNeeds = std::max(holderNeeds, Cells(row.holder));
    }
    const std::size_t stateTakes = stateWidth + kGap;
    if (columns) columns = *columns > stateTakes ? *columns - stateTakes : 0;
    const ColumnWidths widths = FitColumns(lockNeeds, holderNeeds, columns);
    std::string out;
    for (const Cells3& row : rows) {
        const std::string lockCell = CutToCells(row.lock, widths.lock);
        out += lockCell + std::string(widths.lock - Cells(lockCell) + kGap, ' ') + row.state +
               std::string(stateTakes - row.state.size(), ' ') + CutToCells(row.holder, widths.holder) + "\n";
    }
    return out;
}

}  // namespace

int List(const std::vector<Text>& arguments) {
    bool json = false;
    bool options = true;  // until "--"; list takes no other words
    for (const Text& word : arguments) {
        if (options && Is(word, "--")) {
            options = false;
            continue;
        }
        if (options && IsHelp(word)) {
            Out(kListUsage + ExitStatuses(kListStatuses));
            return kExitSuccess;
        }
        if (!options || !Is(word, "--json")) return UsageError("list", "unknown argument '" + Shown(word) + "'");
        json = true;
    }
    // A namespace refused is no lock's state: said once, as status says it.
    if (!ClusterMode()) {
        if (const RefusalFacts refused = FindNamespaceRefusal(); refused.cause != RefusalCause::None) {
            Err("varno list: cannot look at the locks: " + ExplainRefusal(refused).message + "\n");
            return kExitInternal;
        }
    }
    std::vector<Record> records;
    const auto collect = [](void* context, const VarnoChar* lockName, const VarnoChar* holderName) {
        static_cast<std::vector<Record>*>(context)->emplace_back(lockName, holderName);
        return true;
    };
    if (ClusterMode() ? !ListClusterRecords(records) : !store::ListHolderNames(collect, &records)) {
        Err("varno list: cannot read the record of holder names\n");
        return kExitInternal;
    }
    std::sort(records.begin(), records.end());
    std::vector<Row> rows;
    rows.reserve(records.size());
    for (auto& [lock, holder] : records) {
        const char* state = StateName(LookAtLock(lock));
        rows.push_back({std::move(lock), state, std::move(holder)});
    }
    if (json) {
        Out(Json(rows));
    } else if (rows.empty()) {
        Err("no holder names are recorded\n");
    } else {
        Out(Table(rows, ColumnsToFit()));
    }
    return kExitSuccess;
}

}  // namespace varno::tool
