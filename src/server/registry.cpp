// The command registry: joins the tables the command families register into
// one index by name. The server never names a family or a handler; each
// family's source registers its own table (command_family), so adding a
// family touches no file but its own.
#include "server/registry.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <vector>

namespace tolve {

namespace {

char ascii_upper(char ch) { return (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch; }

// Filled during static initialisation, one span per family.
std::vector<std::span<const command_def>> &registered_families() {
    static std::vector<std::span<const command_def>> families;
    return families;
}

struct command_index {
    std::unordered_map<std::string_view, const command_def *> by_name;
    std::vector<const command_def *> sorted;
};

// Built at the first lookup, after every family registered; never changes
// afterwards, so lookups from any thread only read it.
const command_index &index() {
    static const command_index built = [] {
        command_index idx;
        for (std::span<const command_def> family : registered_families()) {
            for (const command_def &def : family) {
                idx.by_name.emplace(def.name, &def);  // a second entry of a name is never found...
                if (!(def.flags & kCmdReplayOnly))
                    idx.sorted.push_back(&def);  // ...but is listed, so COMMAND COUNT shows it
            }
        }
        std::sort(idx.sorted.begin(), idx.sorted.end(),
                  [](const command_def *a, const command_def *b) { return std::string_view(a->name) < b->name; });
        return idx;
    }();
    return built;
}

}  // namespace

bool arg_is(std::string_view arg, std::string_view word) {
    if (arg.size() != word.size()) return false;
    for (size_t i = 0; i < arg.size(); ++i) {
        if (ascii_upper(arg[i]) != ascii_upper(word[i])) return false;
    }
    return true;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char &ch : out) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char &ch : out) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    return out;
}

command_family::command_family(std::span<const command_def> table) { registered_families().push_back(table); }

const command_def *find_command(std::string_view upper_name) {
    const auto &by_name = index().by_name;
    auto it = by_name.find(upper_name);
    return it == by_name.end() ? nullptr : it->second;
}

std::span<const command_def *const> all_commands() { return index().sorted; }

const subcommand_def *find_subcommand(std::span<const subcommand_def> subcommands, std::string_view word) {
    for (const subcommand_def &sub : subcommands) {
        if (arg_is(word, sub.name)) return &sub;
    }
    return nullptr;
}

void command_keys(argv_t argv, std::vector<std::string_view> &keys) {
    if (argv.empty()) return;
    const command_def *def = find_command(upper(argv[0]));
    if (def == nullptr || (def->flags & kCmdMovableKeys) != 0) {
        keys.insert(keys.end(), argv.begin() + 1, argv.end());
        return;
    }
    const key_positions k = def->keys;
    if (k.first <= 0 || k.step <= 0) return;
    const auto argc = static_cast<int64_t>(argv.size());
    const int64_t last = std::min<int64_t>(k.last < 0 ? argc + k.last : k.last, argc - 1);
    for (int64_t i = k.first; i <= last; i += k.step) keys.push_back(argv[static_cast<size_t>(i)]);
}

bool arity_accepts(const command_def &def, size_t argc) {
    if (def.arity >= 0) return argc == static_cast<size_t>(def.arity);
    return argc >= static_cast<size_t>(-static_cast<int64_t>(def.arity));
}

}  // namespace tolve
