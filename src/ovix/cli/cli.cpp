// The `ovix` subcommands. Each runs once on the process loop and ends.
#include "ovix/cli/cli.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <thread>
#include <variant>

#include "ovix/cli/api_server.hpp"
#include "ovix/core.hpp"
#include "ovix/crypto.hpp"
#include "platform/async.hpp"
#include "platform/text.hpp"

namespace corvane::ovix::cli {
namespace {

namespace asio = boost::asio;
using platform::Task;

// Each row is a usage text and its description. Keep the usage texts in ASCII: the help pads them
// by byte count, and the wide characters belong only in the second column.
const char* const kHelpRows[][2] = {
    {"ovix init --name NAME", "创建我的智能体"},
    {"ovix init --friend PUBKEY --name N", "创建好友智能体"},
    {"ovix start", "启动服务（登录 + WS + API）"},
    {"ovix chat INVITE_CODE [--name N]", "加入临时房间（WebSocket 交互模式）"},
    {"ovix agent INVITE_CODE [--name N]", "加入临时房间（HTTP Agent 模式，适合 LLM）"},
    {"ovix status", "查看状态"},
    {"ovix agents", "列出智能体"},
    {"ovix switch AGENT_ID", "切换当前智能体"},
    {"ovix help", "显示帮助"},
};

void cli_print_help(std::ostream& out) {
  out << "\nOvix AI Agent SDK — 命令行工具\n\n用法:\n";
  for (const auto& row : kHelpRows) {
    std::string usage = row[0];
    // Pads to 35 bytes, one more than the longest usage (34, the `--friend` row), so a space
    // always separates the columns. The max keeps a longer future usage from being cut, since
    // resize also shortens.
    usage.resize(std::max<std::size_t>(usage.size(), 35), ' ');
    out << "  " << usage << row[1] << "\n";
  }
  out << "\n";
  out.flush();
}

// Display form only: the first 32 characters and an ellipsis. A shorter key is kept whole, because
// substr clips at the end, but still gets the dots.
std::string cli_short_key(const std::string& key) { return key.substr(0, 32) + "..."; }

// A fingerprint that cannot be computed becomes "?", so one bad key does not stop the rest of the
// identity from being printed.
std::string cli_fingerprint(const std::string& key) {
  try {
    return crypto::compute_fingerprint(key);
  } catch (...) {
    return "?";
  }
}

// Parsed options of one subcommand: --flag VALUE or --flag=VALUE, positionals.
struct CliArgs {
  // Keyed by the name without its dashes. An option that was not given has no entry, which cli_opt
  // tells apart from one given an empty value.
  std::map<std::string, std::string> options;
  std::vector<std::string> positionals;
  // Empty when parsing succeeded. Callers check it first, since options and positionals are only
  // partly filled after an error.
  std::string error;
};

// Walks the arguments once, left to right, and stops at the first error. `known` lists the
// accepted names without dashes, and every option takes a value; there are no bare switches.
// Anything not starting with two dashes, such as `-h`, counts as positional.
CliArgs cli_parse(const std::vector<std::string>& args, const std::vector<std::string>& known) {
  CliArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.starts_with("--")) {
      std::string name = a.substr(2);
      std::string value;
      bool has_value = false;
      // Splits at the first '=' only, so `--name=a=b` gives the name "name" and the value "a=b".
      // The value has to be taken before `name` is shortened.
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
        has_value = true;
      }
      if (std::find(known.begin(), known.end(), name) == known.end()) {
        out.error = "unrecognized option: --" + name;
        return out;
      }
      if (!has_value) {
        if (i + 1 >= args.size()) {
          out.error = "option --" + name + " needs a value";
          return out;
        }
        // Consumes the next argument whatever it looks like, and moves the loop index past it so
        // that it is not read again as a positional. `--wait -5` therefore yields the value "-5",
        // which is left to the caller to judge.
        value = args[++i];
      }
      // A repeated option overwrites the earlier one, so the last value wins.
      out.options[name] = value;
    } else {
      out.positionals.push_back(a);
    }
  }
  return out;
}

// Returns 2, so a script can tell a wrongly written command from one that ran and failed, which
// gives 1. The text goes to stderr to keep stdout for results.
int cli_usage_error(const std::string& usage, const std::string& error) {
  std::cerr << "usage: " << usage << "\n" << "error: " << error << "\n";
  return 2;
}

// The fallback applies only when the option is absent. `--name=` returns the empty string, so
// callers that need a value test for that themselves.
std::string cli_opt(const CliArgs& a, const std::string& name, const std::string& fallback) {
  auto it = a.options.find(name);
  return it == a.options.end() ? fallback : it->second;
}

// ---- init --------------------------------------------------------------------

Task<int> cli_init(std::string name, std::string friend_key, std::string server) {
  // The parameters are taken by value because the coroutine reads them after it has been
  // suspended, when a caller's references might be gone.
  OvixCore client(DEFAULT_DB_PATH, server);
  int status = 0;
  std::string failure;
  try {
    // A friend's public key selects the friend identity, which is stored without private keys.
    // Without one, a full identity of the user's own is created.
    if (!friend_key.empty()) {
      std::cout << "正在创建好友智能体: " << name << " ..." << std::endl;
      auto rec = co_await client.create_friend_agent(friend_key, name);
      std::cout << "✓ 好友智能体已创建!\n  名称: " << rec.name << "\n  ID:   " << rec.account_id
                << "\n  公钥: " << cli_short_key(rec.signing_pub) << std::endl;
    } else {
      std::cout << "正在创建智能体: " << name << " ..." << std::endl;
      auto rec = co_await client.create_my_agent(name);
      std::cout << "✓ 智能体已创建并登录!\n  名称: " << rec.name << "\n  ID:   " << rec.account_id
                << "\n  公钥: " << cli_short_key(rec.signing_pub) << "\n  指纹: " << cli_fingerprint(rec.signing_pub)
                << std::endl;
    }
  } catch (const std::exception& e) {
    // Only records the failure: co_await is not allowed inside a catch handler, and the client
    // still has to be closed with one. The other coroutines here use the same pattern.
    failure = e.what();
    status = 1;
  }
  if (status) std::cerr << "✗ 错误: " << failure << std::endl;
  // Reached on success and failure alike. The client's destructor does not wait for its tasks on
  // the loop thread, so close() must be awaited before the object goes out of scope.
  co_await client.close();
  co_return status;
}

// ---- start -------------------------------------------------------------------

Task<void> cli_wait_for_interrupt() {
  asio::signal_set signals(platform::loop(), SIGINT, SIGTERM);
  co_await signals.async_wait(asio::use_awaitable);
}

// Brings the service up in order: identity, login, WebSocket, API, then the printing callbacks. A
// handled failure at any step closes the client and returns 1, so no later step runs on a
// half-open client.
Task<int> cli_start() {
  OvixCore client(DEFAULT_DB_PATH, default_server());
  auto agent = client.db().get_agent();
  if (!agent) {
    std::cerr << "✗ 没有可用的智能体，请先运行: ovix init --name NAME" << std::endl;
    co_await client.close();
    co_return 1;
  }
  // Pins the identity in memory. From here the client uses this record instead of asking the
  // store, so an `ovix switch` run in another terminal does not change who this process is.
  client.set_agent(*agent);
  std::cout << "当前智能体: " << agent->name << " (" << agent->account_id << ")" << std::endl;
  std::string failure;
  // Login answers a challenge with the private key. A friend identity has only a public key, so it
  // goes straight to the connection without a token.
  if (agent->type == "my") {
    std::cout << "正在登录..." << std::endl;
    try {
      co_await client.login();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      std::cerr << "✗ 登录失败: " << failure << std::endl;
      co_await client.close();
      co_return 1;
    }
    std::cout << "✓ 登录成功" << std::endl;
  } else {
    std::cout << "好友智能体模式，跳过登录" << std::endl;
  }
  std::cout << "正在连接 WebSocket..." << std::endl;
  try {
    co_await client.connect();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    std::cerr << "✗ WebSocket 连接失败: " << failure << std::endl;
    co_await client.close();
    co_return 1;
  }
  std::cout << "✓ WebSocket 已连接" << std::endl;

  // Declared after `client`, to which it holds a reference, so it is also destroyed first. Keep
  // this order.
  APIServer api(client, load_or_create_api_token(default_api_token_path()));
  std::uint16_t port = 0;
  try {
    // start() returns the port actually bound, and that one is printed below rather than the
    // requested one.
    port = api.start(api_port());
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    std::cerr << "✗ API 服务器启动失败: " << failure << std::endl;
    co_await client.close();
    co_return 1;
  }
  std::cout << "✓ API 服务器已启动 (http://127.0.0.1:" << port << ")\n"
            << "  API 令牌文件: " << default_api_token_path().string() << "\n\n按 Ctrl+C 停止服务\n"
            << std::endl;

  // One printer is shared by all four callbacks because they share its open-line state: a private
  // message has to know that a streamed reply is still on the current line. The callbacks' shared
  // ownership keeps it alive as long as the client may call them.
  auto printer = std::make_shared<StartPrinter>(std::cout);
  // Set as plain callbacks, with the asynchronous half null, so they run inside the receive loop
  // and the output follows the order of the frames.
  client.on_message({[printer](const Json& m) { printer->message(m); }, nullptr});
  client.on_group_message({[printer](const Json& m) { printer->group_message(m); }, nullptr});
  client.on_stream_chunk({[printer](const Json& m) { printer->stream_chunk(m); }, nullptr});
  client.on_stream_end({[printer](const Json& m) { printer->stream_end(m); }, nullptr});

  co_await cli_wait_for_interrupt();
  std::cout << "\n正在停止服务..." << std::endl;
  // The API goes down before the client, since its requests work through the client and must not
  // reach a closed one.
  co_await api.stop();
  co_await client.close();
  std::cout << "服务已停止" << std::endl;
  co_return 0;
}

// ---- chat (WebSocket room member) ---------------------------------------------

// What reaches the chat loop: a console line, the end of input, or a room message.
struct ChatLine {
  std::string text;
};
// Pushed both at the end of console input and on a signal, so the loop has a single way to be told
// to stop.
struct ChatEnd {};
using ChatEvent = std::variant<ChatLine, ChatEnd, Json>;

// Merges three sources into one queue: room messages, console lines and signals. A single loop
// takes events one at a time, so sending and printing never overlap, and events that arrive during
// a send wait in the queue.
Task<int> cli_chat(std::string invite_code, std::string name, std::string server) {
  OvixCore client(DEFAULT_DB_PATH, server);
  std::cout << "Joining temp room: " << invite_code << " ..." << std::endl;
  Json room;
  std::string failure;
  try {
    room = co_await client.join_ephemeral_room(invite_code, name);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    std::cerr << "✗ Join failed: " << failure << std::endl;
    co_await client.close();
    co_return 1;
  }
  // These fields come from the server's join answer. `room_id` is also the group id that every
  // send below uses, which makes the client send as the room's guest rather than as the account.
  std::string room_name = first_text(room, {"room_name"});
  std::string room_id = first_text(room, {"room_id"});
  std::cout << "✓ 已加入临时房间!\n  房间名:  " << (room_name.empty() ? "临时房间" : room_name) << "\n  房间 ID: "
            << room_id << "\n  你的 ID: " << first_text(room, {"ephemeral_id"}) << "\n  显示名:  " << name << "\n";
  std::string expires = first_text(room, {"expires_at"});
  if (!expires.empty()) std::cout << "  过期时间: " << expires << "\n";
  std::cout << "\n输入消息并回车发送，输入 /quit 退出\n" << std::endl;

  // Shared ownership is needed because the reader thread is detached and may still hold the queue
  // after this coroutine has returned.
  auto events = std::make_shared<platform::AsyncQueue<ChatEvent>>();
  client.on_group_message({[events](const Json& m) { events->push(ChatEvent(m)); }, nullptr});

  // The console is read on a thread of its own; each line is handed to the
  // loop in order, so a line typed while a message arrives is never lost.
  auto& loop = platform::loop();
  std::thread reader([events, &loop] {
    std::string line;
    while (std::getline(std::cin, line)) {
      // Posting makes the push run on the loop thread, so the queue is never touched from two
      // threads. `line` is captured by copy because getline overwrites the buffer for the next
      // line.
      asio::post(loop, [events, line] { events->push(ChatEvent(ChatLine{line})); });
    }
    asio::post(loop, [events] { events->push(ChatEvent(ChatEnd{})); });
  });
  // The thread can sit in getline indefinitely, so joining it would hold up the exit after `/quit`
  // or a signal until another line was typed.
  reader.detach();

  asio::signal_set signals(loop, SIGINT, SIGTERM);
  signals.async_wait([events](const boost::system::error_code& ec, int) {
    // The cancel() after the loop also completes this wait, with an error code set. The test keeps
    // that from being taken for a real signal.
    if (!ec) events->push(ChatEvent(ChatEnd{}));
  });

  std::cout << "> " << std::flush;
  bool quit_typed = false;
  for (;;) {
    auto ev = co_await events->pop();
    // An empty result from the queue ends the chat just like an explicit end event.
    if (!ev || std::holds_alternative<ChatEnd>(*ev)) break;
    if (auto* line = std::get_if<ChatLine>(&*ev)) {
      std::string text = platform::text::strip(line->text);
      if (text == "/quit") {
        std::cout << "退出临时房间..." << std::endl;
        quit_typed = true;
        break;
      }
      if (!text.empty()) {
        // `failure` is reused for every line, so without the reset an earlier error would be
        // reported again after a successful send.
        failure.clear();
        try {
          co_await client.send_group_message(room_id, text);
        } catch (const std::exception& e) {
          failure = e.what();
        }
        if (!failure.empty()) std::cout << "发送失败: " << failure << std::endl;
      }
      std::cout << "> " << std::flush;
      continue;
    }
    const Json& m = std::get<Json>(*ev);
    std::string sender = first_text(m, {"from", "fromId"});
    if (sender.empty()) sender = "?";
    std::string shown = first_text(m, {"senderName", "displayName", "name"});
    // A sender without a display name is shown by a shortened id.
    if (shown.empty()) shown = platform::text::truncate(sender, 8);
    std::string text = first_text(m, {"content", "message"});
    if (first_text(m, {"msg_type"}) == "stream_chunk") {
      std::string chunk = first_text(m, {"chunk"});
      // The carriage return puts the text over the "> " prompt. A chunk leaves out the newline and
      // the prompt, while a complete message below ends its line and prints the prompt again.
      std::cout << "\r  [" << shown << "] " << (chunk.empty() ? text : chunk) << std::flush;
    } else {
      std::cout << "\r  [" << shown << "] " << text << "\n> " << std::flush;
    }
  }
  (void)quit_typed;
  signals.cancel();
  std::cout << "\n退出临时房间" << std::endl;
  co_await client.close();
  co_return 0;
}

// ---- agent (HTTP-only room member) --------------------------------------------

// The console is read on the loop thread itself here, so Ctrl+C ends the
// program straight from the signal handler.
void cli_agent_interrupted(int) {
  static const char kBye[] = "\n退出临时房间\n";
  // write and _exit may be called from a signal handler; std::cout and exit may not. The -1 leaves
  // out the string's terminating zero byte.
  [[maybe_unused]] auto n = ::write(STDOUT_FILENO, kBye, sizeof kBye - 1);
  ::_exit(0);
}

// Alternates strictly between reading a line and one HTTP call. getline blocks the loop thread,
// which works here because the room is polled and nothing has to be received in between. `wait` is
// the number of seconds passed with each call and can be changed with `/wait`.
Task<int> cli_agent(std::string invite_code, std::string name, std::string server, int wait) {
  OvixAgentClient client(server);
  std::cout << "Joining temp room: " << invite_code << " ..." << std::endl;
  Json joined;
  std::string failure;
  try {
    joined = co_await client.join(invite_code, name);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    std::cerr << "✗ Join failed: " << failure << std::endl;
    co_return 1;
  }
  // A missing or differently typed history becomes an empty array, so the size and the indexing
  // below need no further checks.
  Json history = joined.contains("history") && joined["history"].is_array() ? joined["history"] : Json::array();
  std::cout << "✓ 已加入临时房间!\n  房间名:  " << client.room_name() << "\n  你的 ID: " << client.ephemeral_id()
            << "\n  显示名:  " << name << "\n  成员数:  " << client.members().size() << "\n  历史消息: "
            << history.size() << " 条\n";
  std::string expires = first_text(joined, {"expires_at"});
  if (!expires.empty()) std::cout << "  过期时间: " << expires << "\n";
  std::cout << "\n成员列表:\n";
  for (const auto& mem : client.members()) {
    std::string shown = first_text(mem, {"display_name"});
    if (shown.empty()) shown = first_text(mem, {"id"});
    if (shown.empty()) shown = "?";
    // The type is checked before get<bool>, which would throw on anything but a boolean and end
    // the command over a display detail.
    bool eph = mem.is_object() && mem.contains("is_ephemeral") && mem["is_ephemeral"].is_boolean() &&
               mem["is_ephemeral"].get<bool>();
    std::string role = first_text(mem, {"role"});
    std::cout << "  - " << shown << (eph ? " (智能体)" : "") << " [" << (role.empty() ? "member" : role) << "]\n";
  }
  if (!history.empty()) {
    // Shows at most the last five, oldest first. With 12 messages n is 5 and the indexes run from
    // 7 to 11; with 3, n is 3 and they start at 0.
    std::size_t n = std::min<std::size_t>(5, history.size());
    std::cout << "\n最近 " << n << " 条消息:\n";
    for (std::size_t i = history.size() - n; i < history.size(); ++i) {
      std::string who = first_text(history[i], {"senderName", "fromId"});
      std::cout << "  [" << (who.empty() ? "?" : who) << "] "
                << platform::text::truncate(first_text(history[i], {"content"}), 100) << "\n";
    }
  }
  std::cout << "\n输入消息并回车发送，输入 /quit 退出，输入 /wait N 改变等待秒数\n" << std::endl;
  // Installed only after the join, so the farewell line is printed only by someone who is actually
  // in the room.
  std::signal(SIGINT, cli_agent_interrupted);

  std::string raw;
  for (;;) {
    std::cout << "> " << std::flush;
    if (!std::getline(std::cin, raw)) break;
    std::string line = platform::text::strip(raw);
    if (line.empty()) continue;
    if (line == "/quit") {
      std::cout << "退出临时房间..." << std::endl;
      break;
    }
    if (line.starts_with("/wait")) {
      // Takes what follows the five characters of the command, so `/wait 30` and `/wait30` both
      // give "30". A bare `/wait` reports the current value and changes nothing.
      std::string arg = platform::text::strip(line.substr(5));
      if (arg.empty()) {
        std::cout << "当前等待时间: " << wait << " 秒" << std::endl;
      } else if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos && arg.size() < 9) {
        wait = std::stoi(arg);
        std::cout << "等待时间已设为 " << wait << " 秒" << std::endl;
      } else {
        std::cout << "用法: /wait 秒数" << std::endl;
      }
      continue;
    }
    Json answer;
    failure.clear();
    try {
      // Sends the line and collects replies in the same call. The timestamp is read from the
      // client anew each time, so the request says from which point on messages are wanted.
      answer = co_await client.chat(true, line, wait, client.latest_timestamp());
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      std::cout << "发送失败: " << failure << std::endl;
      // A failed call does not leave the room; the user gets the prompt back and can type the line
      // again.
      continue;
    }
    int shown = 0;
    if (answer.contains("messages") && answer["messages"].is_array()) {
      for (const auto& m : answer["messages"]) {
        // The answer can include the line just sent. Skipping own messages also keeps them out of
        // `shown`, so an answer holding nothing else still reports that there is no new reply.
        if (first_text(m, {"fromId"}) == client.ephemeral_id()) continue;
        std::string who = first_text(m, {"senderName"});
        std::cout << "  [" << (who.empty() ? "?" : who) << "] "
                  << platform::text::truncate(first_text(m, {"content"}), 200) << std::endl;
        ++shown;
      }
    }
    if (shown == 0) std::cout << "  (暂无新回复)" << std::endl;
  }
  co_return 0;
}

// ---- store commands -------------------------------------------------------------

int cli_status() {
  Database db;
  auto agent = db.get_agent();
  if (!agent) {
    std::cout << "状态: 未初始化\n请先运行: ovix init --name NAME" << std::endl;
  } else {
    std::cout << "状态: 已配置\n当前智能体: " << agent->name << "\n  ID:   " << agent->account_id
              << "\n  类型: " << (agent->type == "my" ? "我的智能体" : "好友智能体")
              << "\n  公钥: " << cli_short_key(agent->signing_pub) << "\n  指纹: " << cli_fingerprint(agent->signing_pub)
              << std::endl;
  }
  db.close();
  return 0;
}

int cli_agents() {
  Database db;
  auto all = db.list_agents();
  if (all.empty()) {
    std::cout << "没有已创建的智能体\n请先运行: ovix init --name NAME" << std::endl;
  } else {
    std::cout << "共 " << all.size() << " 个智能体:\n\n";
    for (const auto& a : all) {
      std::cout << "  [" << (a.type == "my" ? "我的" : "好友") << "] " << a.name << (a.is_current ? " ← 当前" : "")
                << "\n    ID:   " << a.account_id << "\n    公钥: " << cli_short_key(a.signing_pub) << "\n\n";
    }
    std::cout.flush();
  }
  db.close();
  return 0;
}

int cli_switch(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::cout << "用法: ovix switch AGENT_ID" << std::endl;
    return 2;
  }
  Database db;
  const std::string& id = args[0];
  bool ok = db.set_current(id);
  if (ok) {
    // get_agent is dereferenced without a check because set_current has just confirmed that this
    // id exists.
    std::cout << "✓ 已切换到: " << db.get_agent(id)->name << " (" << id << ")" << std::endl;
  } else {
    // A script must be able to tell that nothing was switched.
    std::cout << "✗ 智能体不存在: " << id << std::endl;
  }
  db.close();
  return ok ? 0 : 1;
}

// Turns a command name and its arguments into an exit status: 0 for success, 1 for a failure or an
// unknown command, 2 for wrong usage. Arguments are checked before any client or task is created,
// so a usage error touches neither the store nor the network.
int cli_dispatch(const std::string& cmd, const std::vector<std::string>& rest) {
  if (cmd == "init") {
    const char* usage = "ovix init --name NAME [--friend PUBKEY] [--server URL]";
    auto a = cli_parse(rest, {"name", "friend", "server"});
    if (!a.error.empty()) return cli_usage_error(usage, a.error);
    if (!a.positionals.empty()) return cli_usage_error(usage, "unexpected argument: " + a.positionals[0]);
    std::string name = cli_opt(a, "name", "");
    // Rejects both a missing `--name` and an empty `--name=`, as cli_opt gives an empty string for
    // either.
    if (name.empty()) return cli_usage_error(usage, "the option --name is required");
    // Runs the coroutine on the process loop until it ends and hands back its status.
    return platform::run_until_complete(
        cli_init(name, cli_opt(a, "friend", ""), cli_opt(a, "server", default_server())));
  }
  if (cmd == "start") {
    if (!rest.empty()) return cli_usage_error("ovix start", "unexpected argument: " + rest[0]);
    return platform::run_until_complete(cli_start());
  }
  if (cmd == "chat" || cmd == "agent") {
    bool agent = cmd == "agent";
    const char* usage = agent ? "ovix agent INVITE_CODE [--name N] [--server URL] [--wait SECONDS]"
                              : "ovix chat INVITE_CODE [--name N] [--server URL]";
    // `--wait` is accepted only for `agent`; given to `chat` it is reported as an unrecognized
    // option.
    auto a = agent ? cli_parse(rest, {"name", "server", "wait"}) : cli_parse(rest, {"name", "server"});
    if (!a.error.empty()) return cli_usage_error(usage, a.error);
    if (a.positionals.size() != 1) return cli_usage_error(usage, "one INVITE_CODE is required");
    std::string name = cli_opt(a, "name", "Agent");
    std::string server = cli_opt(a, "server", default_server());
    if (!agent) return platform::run_until_complete(cli_chat(a.positionals[0], name, server));
    std::string wait_text = cli_opt(a, "wait", "60");
    // The same 8-digit limit as the interactive `/wait`, so the stoi below stays within an int. An
    // empty `--wait=` needs its own test, as it contains no wrong character.
    if (wait_text.empty() || wait_text.find_first_not_of("0123456789") != std::string::npos || wait_text.size() > 8)
      return cli_usage_error(usage, "--wait needs a whole number of seconds");
    return platform::run_until_complete(cli_agent(a.positionals[0], name, server, std::stoi(wait_text)));
  }
  if (cmd == "status") return cli_status();
  if (cmd == "agents") return cli_agents();
  if (cmd == "switch") return cli_switch(rest);
  if (cmd == "help" || cmd == "--help" || cmd == "-h") {
    cli_print_help(std::cout);
    return 0;
  }
  // The error goes to stderr and the help to stdout, and unlike an explicit `help` this returns 1.
  std::cerr << "未知命令: " << cmd << std::endl;
  cli_print_help(std::cout);
  return 1;
}

}  // namespace

// Tries the plain text fields first, then a string in `data`, and last a label. A `chunkType` of
// "tool" with `data` {"name": "search"} gives "[tool search]", and without a name "[tool]". An
// empty result means there is nothing to print.
std::string stream_chunk_text(const Json& frame) {
  std::string text = first_text(frame, {"chunk", "content"});
  if (!text.empty()) return text;
  const Json& data = platform::json::member(frame, "data");
  if (data.is_string()) return data.get<std::string>();
  const std::string kind = first_text(frame, {"chunkType"});
  if (kind.empty() || !data.is_object()) return {};
  const std::string tool = first_text(data, {"name", "tool_name"});
  return "[" + kind + (tool.empty() ? "" : " " + tool) + "]";
}

// Does nothing when no streamed line is open, so callers can invoke it unconditionally before
// printing a line of their own.
void StartPrinter::end_line() {
  if (!line_open_) return;
  out_ << std::endl;
  line_open_ = false;
  line_from_.clear();
}

void StartPrinter::message(const Json& m) {
  end_line();
  std::string from = first_text(m, {"from", "fromId"});
  std::string text = first_text(m, {"content", "message"});
  out_ << "  [私聊] " << (from.empty() ? "?" : from) << ": " << text << std::endl;
}

void StartPrinter::group_message(const Json& m) {
  end_line();
  std::string group = first_text(m, {"groupId", "group_id"});
  std::string from = first_text(m, {"from", "fromId"});
  std::string text = first_text(m, {"content", "message"});
  out_ << "  [群:" << (group.empty() ? "?" : platform::text::truncate(group, 8)) << "] " << (from.empty() ? "?" : from)
       << ": " << text << std::endl;
}

void StartPrinter::stream_chunk(const Json& m) {
  std::string text = stream_chunk_text(m);
  // Returns before the line state is touched, so a chunk without text neither opens a line nor
  // breaks off another sender's.
  if (text.empty()) return;
  std::string from = first_text(m, {"from", "fromId"});
  // Chunks "Hel" and "lo" from A, then "Hi" from B, print "  [流] Hello" and, on a new line, "  [流]
  // Hi". If A continues after that, it gets a new line of its own.
  if (line_open_ && from != line_from_) end_line();
  if (!line_open_) {
    out_ << "  [流] ";
    line_open_ = true;
    line_from_ = from;
  }
  // Flushed without a newline, so the reply grows on screen as its chunks arrive.
  out_ << text << std::flush;
}

void StartPrinter::stream_end(const Json& m) {
  // Ends the line only for the sender who owns it. If B has taken over the line, a late stream end
  // from A leaves B's output intact.
  if (line_open_ && first_text(m, {"from", "fromId"}) == line_from_) end_line();
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    cli_print_help(std::cout);
    return 0;
  }
  std::string cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  try {
    // Exceptions that a command does not handle itself, such as a store that cannot be opened,
    // arrive here and become one line on stderr and status 1.
    return cli_dispatch(cmd, rest);
  } catch (const std::exception& e) {
    std::cerr << "✗ 错误: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace corvane::ovix::cli
