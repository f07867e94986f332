// Publish/subscribe: SUBSCRIBE, UNSUBSCRIBE, PSUBSCRIBE, PUNSUBSCRIBE,
// PUBLISH and PUBSUB.
//
// Subscriptions live in the client record, in two vectors of owned names
// kept in subscription order (a name at most once per client). Channel
// names, patterns and messages are binary-safe: frames carry true lengths.
// Delivery walks the client table in slot order and writes each
// subscriber's frame into its output queue (client_push), behind the reply
// bytes it already holds. Nothing here touches the keyspace or the
// command log.
#include <algorithm>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "commands/args.h"
#include "keyspace/keyspace.h"
#include "server/client.h"
#include "server/reply.h"
#include "server/state.h"

namespace tolve {
namespace {

// The two kinds of subscription differ only in which vector they use and in
// the words of their frames.
struct subscription_kind {
    std::vector<std::string> client::*names;
    std::string_view subscribe_word;
    std::string_view unsubscribe_word;
};

constexpr subscription_kind kChannels{&client::channels, "subscribe", "unsubscribe"};
constexpr subscription_kind kPatterns{&client::patterns, "psubscribe", "punsubscribe"};

bool holds(const std::vector<std::string> &names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// push header, word, name (null bulk when absent), count
void write_subscription_frame(std::string_view word, const std::string_view *name, int64_t count) {
    rb_push_hdr();
    rb_bulk(word);
    if (name)
        rb_bulk(*name);
    else
        rb_null();
    rb_int(count);
}

void subscribe(client *c, argv_t argv, const subscription_kind &kind) {
    server_lock lock(s_mutex);  // PUBSUB and PUBLISH read these vectors
    auto &names = c->*kind.names;
    for (std::string_view name : argv.subspan(1)) {
        try {
            if (!holds(names, name)) names.emplace_back(name);
        } catch (const std::bad_alloc &) {
            // Not added; the frame reports the unchanged count.
        }
        write_subscription_frame(kind.subscribe_word, &name, int64_t(names.size()));
    }
}

void unsubscribe(client *c, argv_t argv, const subscription_kind &kind) {
    server_lock lock(s_mutex);
    auto &names = c->*kind.names;
    if (argv.size() > 1) {
        for (std::string_view name : argv.subspan(1)) {
            auto it = std::find(names.begin(), names.end(), name);
            if (it != names.end()) names.erase(it);
            write_subscription_frame(kind.unsubscribe_word, &name, int64_t(names.size()));
        }
        return;
    }
    if (names.empty()) {
        write_subscription_frame(kind.unsubscribe_word, nullptr, 0);
        return;
    }
    // Without arguments every name leaves, in subscription order.
    for (size_t i = 0; i < names.size(); ++i) {
        std::string_view name = names[i];
        write_subscription_frame(kind.unsubscribe_word, &name, int64_t(names.size() - i - 1));
    }
    names.clear();
}

void cmd_subscribe(client *c, argv_t argv) { subscribe(c, argv, kChannels); }
void cmd_psubscribe(client *c, argv_t argv) { subscribe(c, argv, kPatterns); }
void cmd_unsubscribe(client *c, argv_t argv) { unsubscribe(c, argv, kChannels); }
void cmd_punsubscribe(client *c, argv_t argv) { unsubscribe(c, argv, kPatterns); }

// The frame of one published message for one subscriber: "message" when it
// holds the channel itself, else "pmessage" with its first matching
// pattern; null when neither.
class message_delivery {
  public:
    message_delivery(std::string_view channel, std::string_view message) : channel_(channel), message_(message) {}

    // Queues the frame for sub; false when sub does not receive the message.
    bool deliver(client *sub) const {
        const std::string *pattern = nullptr;
        if (!holds(sub->channels, channel_)) {
            auto match = std::find_if(sub->patterns.begin(), sub->patterns.end(),
                                      [&](const std::string &p) { return glob_match(p, channel_) != 0; });
            if (match == sub->patterns.end()) return false;
            pattern = &*match;
        }
        client_push(sub, [&](reply_to to) { write_frame(to, pattern); });
        return true;
    }

  private:
    void write_frame(reply_to to, const std::string *pattern) const {
        rb_push_hdr(to, pattern ? 4 : 3);
        rb_bulk(to, pattern ? "pmessage" : "message");
        if (pattern) rb_bulk(to, *pattern);
        rb_bulk(to, channel_);
        rb_bulk(to, message_);
    }

    std::string_view channel_, message_;
};

void cmd_publish(client *, argv_t argv) {
    const message_delivery delivery(argv[1], argv[2]);
    int64_t delivered = 0;
    {
        server_lock lock(s_mutex);
        for (int i = 0; i < s_client_count; ++i) {
            client *sub = s_clients[size_t(i)];
            if (!sub || !client_accepts_output(sub) || !sub->authenticated) continue;
            if (delivery.deliver(sub)) ++delivered;
        }
    }
    rb_int(delivered);
}

void pubsub_channels(client *, argv_t argv) {
    const std::string_view pattern = argv.size() > 2 ? argv[2] : std::string_view("*");
    server_lock lock(s_mutex);
    std::vector<std::string_view> found;  // in the order first met
    std::unordered_set<std::string_view> seen;
    for (int i = 0; i < s_client_count; ++i) {
        const client *c = s_clients[i];
        if (!c) continue;
        for (const std::string &name : c->channels)
            if (glob_match(pattern, name) && seen.insert(name).second) found.push_back(name);
    }
    rb_arr_hdr(int64_t(found.size()));
    for (std::string_view name : found) rb_bulk(name);
}

int64_t subscribers_of_locked(std::string_view channel) {
    int64_t n = 0;
    for (int i = 0; i < s_client_count; ++i)
        if (s_clients[i] && holds(s_clients[i]->channels, channel)) ++n;
    return n;
}

void pubsub_numsub(client *, argv_t argv) {
    const argv_t channels = argv.subspan(2);
    server_lock lock(s_mutex);
    rb_arr_hdr(int64_t(2 * channels.size()));
    for (std::string_view channel : channels) {
        rb_bulk(channel);
        rb_int(subscribers_of_locked(channel));
    }
}

void pubsub_numpat(client *, argv_t) {
    int64_t n = 0;
    {
        server_lock lock(s_mutex);
        for (int i = 0; i < s_client_count; ++i)
            if (s_clients[i]) n += int64_t(s_clients[i]->patterns.size());
    }
    rb_int(n);
}

constexpr subcommand_def kPubsubSubcommands[] = {
    {"channels", pubsub_channels},
    {"numsub", pubsub_numsub},
    {"numpat", pubsub_numpat},
};

void cmd_pubsub(client *c, argv_t argv) {
    const subcommand_def *sub = find_subcommand(kPubsubSubcommands, argv[1]);
    if (sub == nullptr) return rb_error(kErrSyntax);
    sub->handler(c, argv);
}

// The (un)subscribe commands are what a subscribed context allows (besides
// PING, QUIT and RESET); PUBLISH and PUBSUB are not.
constexpr command_def kPubsubCommands[] = {
    {"SUBSCRIBE", cmd_subscribe, -2, kCmdPubsub | kCmdSubscribedOk},
    {"UNSUBSCRIBE", cmd_unsubscribe, -1, kCmdPubsub | kCmdSubscribedOk},
    {"PSUBSCRIBE", cmd_psubscribe, -2, kCmdPubsub | kCmdSubscribedOk},
    {"PUNSUBSCRIBE", cmd_punsubscribe, -1, kCmdPubsub | kCmdSubscribedOk},
    {"PUBLISH", cmd_publish, -3, kCmdPubsub},
    {"PUBSUB", cmd_pubsub, -2, kCmdPubsub, {}, kPubsubSubcommands},
};

const command_family kRegistered{kPubsubCommands};

}  // namespace

}  // namespace tolve
