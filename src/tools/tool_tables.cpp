/*
 * Holds the fixed tables of tools, internal services and companion commands, and turns tool rows
 * into the JSON offered to models. One hidden table lists the tool rows and two public functions
 * each copy a slice of it, so a row's position decides its group. The tool lookups search those
 * copies by exact name and return pointers into them, which can then go to build_tool_schema.
 * Every table is a function-local static, built on the first call and returned by const reference,
 * so no set-up call is needed. The last two helpers judge from names and stored text which tools
 * an agent is limited to.
 */
#include "tools/tool_tables.hpp"

#include "platform/text.hpp"

namespace corvane::tools {

// Gives a flat record with the name and required flag inside. build_tool_schema needs another
// shape, with the name as key and the required names in a separate list, so a new field has to be
// added in both places if both outputs should show it.
Json ToolParam::to_dict() const {
  Json d = Json::object();
  d["name"] = name;
  d["type"] = type;
  d["description"] = description;
  d["required"] = required;
  // Tests whether the optional is set, not whether the list has entries: unset leaves the key out,
  // while a set but empty list would still write it. Only the action parameter of ovix sets it,
  // with four names.
  if (enum_values) d["enum"] = *enum_values;
  return d;
}

Json ToolTableEntry::parameters_json() const {
  // Starts as an array so that an entry without parameters gives [] and not null.
  Json list = Json::array();
  for (const auto& p : parameters) list.push_back(p.to_dict());
  return list;
}

namespace {

// The texts below are what the models read.
const std::vector<ToolTableEntry>& all_table_tools() {
  // Rows are filled by position: name, description, category, handler, parameters. The first four
  // are all strings, so swapping two of them still compiles. The ~ in the raw string marks lets a
  // text hold quotes, brackets and backslashes unescaped. Number limits, such as the 1-1440
  // minutes of set_reminder, stand in the description alone, because build_tool_schema writes no
  // ranges.
  static const std::vector<ToolTableEntry> tools = {
    {"command", R"~(Execute shell command line. All system operations are done through this tool, including file read/write, search, OCR, network requests, document generation, etc. Use corvane-ai CLI for subcommands. Multiple commands joined with &&.)~", "platform", "ToolDispatcher._exec_command", {
        {"command", "string", R"~(Command line to execute. e.g.: corvane-ai web-search keywords, corvane-ai docx-create -c '{...}', python3 script.py, ls -la)~", true},
    }},
    {"file-send", R"~(Send file to user, displayed as card in chat. Note: docx/xlsx/ppt/pdf-create commands auto-send files, no need to call this tool again.)~", "media", "ToolDispatcher._exec_file_send", {
        {"file_path", "string", R"~(Absolute path of the file)~", true},
        {"description", "string", R"~(File description (optional))~", false},
    }},
    {"playaudio", R"~(Embed audio player in chat, supporting YouTube Music, NetEase Cloud Music, QQ Music, Bilibili, etc.)~", "media", "ToolDispatcher._exec_media", {
        {"url", "string", R"~(Audio URL (online link))~", false},
        {"file_path", "string", R"~(Local audio file path)~", false},
        {"title", "string", R"~(Player title (optional))~", false},
    }},
    {"playvideo", R"~(Embed video player in chat, supporting YouTube, Bilibili, Douyin, etc.)~", "media", "ToolDispatcher._exec_media", {
        {"url", "string", R"~(Video URL (online link))~", false},
        {"file_path", "string", R"~(Local video file path)~", false},
        {"title", "string", R"~(Player title (optional))~", false},
    }},
    {"send_private_message", R"~(Send private message to other Agents on this machine, supporting file attachments. Requires the local communication permission. After sending, it waits for a reply (45 seconds by default): if the other agent replies within that time, the reply is returned directly; on timeout, use set_reminder to set a reminder. Files are transferred as local copies, and the recipient can access the stored file path.)~", "platform", "ToolDispatcher._exec_send_private_message", {
        {"target_agent", "string", R"~(Target agent ID or name (fetch from communicable agent list))~", true},
        {"message", "string", R"~(Message content to send (can be empty when attaching files))~", false},
        {"file_paths", "array", R"~(File path list to attach (absolute paths), files will be copied to upload directory for recipient access. Accepts a single path string or an array of paths.)~", false},
        {"wait_timeout", "integer", R"~(Seconds to wait for a reply (default 45, maximum 120; 0 = do not wait, return immediately))~", false},
    }},
    {"save_memory", R"~(Save important information to the memory library. All memories are shared globally and can be retrieved across sessions. You **must actively** use this tool when: (1) the user expresses a preference or habit, (2) you learn important personal information (name, preferences, etc.), (3) you complete an important task or reach an important conclusion, (4) you hit an error and find the fix, (5) the user asks you to remember something. Do not wait until the conversation ends: save as soon as you find important information.)~", "", "", {
        {"content", "string", R"~(Memory content to save (user preferences, important conclusions, lessons from errors, personal information, key points of the conversation, etc.); be as detailed and specific as possible)~", true},
        {"key", "string", R"~(Memory category tag (optional): user_pref=User preferences, error_pattern=Error experience, task_summary=Task summary, conversation_insight=Conversation insight. Default conversation_insight)~", false},
    }},
    {"recall_memory", R"~(Search memory instantly and fetch past memories related to the keywords. Use it when you need to review earlier information or user preferences.)~", "", "", {
        {"query", "string", R"~(Search keywords or a description (may contain a time reference, e.g. 'January 2025 project'))~", true},
        {"limit", "integer", R"~(Maximum number of results, default 5)~", false},
    }},
    {"search_chat_history", R"~(Search the chat history, across sessions too. Like a person looking back through old chat records: when the memory index shows a topic discussed before but you need the details of that conversation, use this tool.)~", "", "", {
        {"query", "string", R"~(Search keywords or a description, e.g. 'Docker deployment issue', 'API design discussed last time')~", true},
        {"session_id", "string", R"~(Limit the search to one session ID (optional; leave empty to search all sessions))~", false},
        {"limit", "integer", R"~(Maximum number of results, default 10)~", false},
    }},
    {"save_knowledge", R"~(Save professional knowledge to the knowledge base for later reuse, such as technical points, rules of thumb and facts.)~", "", "", {
        {"content", "string", R"~(Knowledge to save, concise and clear, one line per item)~", true},
        {"category", "string", R"~(Knowledge category, e.g. general, programming, design, api. Default: general)~", false},
    }},
    {"search_knowledge", R"~(Search the knowledge base for professional knowledge. Use it when you need a skill guide (such as PDF/DOCX layout rules or how to draw a chart) or knowledge saved earlier.)~", "", "", {
        {"query", "string", R"~(Search keywords or a description)~", true},
        {"limit", "integer", R"~(Maximum number of results, default 5)~", false},
    }},
    {"kb_list_dir", R"~(List the files and folders of a directory in the knowledge base, like a file manager, to browse its structure. Shows summary information for documents (Word/PPT/Excel/PDF).)~", "", "", {
        {"path", "string", R"~(Directory path relative to the knowledge base root, e.g. '' for the root, 'Technical Docs' for the Technical Docs subdirectory)~", false},
    }},
    {"kb_file_structure", R"~(Get the complete directory tree of the knowledge base, to see quickly how it is organised and where files are.)~", "", "", {
        {"max_depth", "integer", R"~(Maximum depth of the directory tree, default 3)~", false},
    }},
    {"kb_read_file", R"~(Read the full content of a file in the knowledge base. Supports Word (.docx), Excel (.xlsx/.xls), PPT (.pptx), PDF (.pdf), CSV and all text formats. Like opening a book to read it, for precise and detailed knowledge.)~", "", "", {
        {"path", "string", R"~(File path relative to the knowledge base root, e.g. 'Technical Docs/API Design.docx')~", true},
        {"offset", "integer", R"~(Line, paragraph or page to start reading from (optional, default: the first))~", false},
        {"limit", "integer", R"~(Maximum number of lines, paragraphs or pages to read (optional, default: all))~", false},
    }},
    {"kb_doc_structure", R"~(Get the structural outline of a document (like a table of contents). Word gives heading levels and table summaries, Excel gives sheet and column names, PPT gives slide titles, PDF gives the first line of each page. Use this tool to understand a document's structure before reading it in full.)~", "", "", {
        {"path", "string", R"~(File path relative to the knowledge base root, e.g. 'Report/Quarterly Report.docx')~", true},
        {"max_depth", "integer", R"~(Maximum heading depth (default 3))~", false},
    }},
    {"kb_glob_files", R"~(Search knowledge base files by file name pattern, like searching in folders: use wildcards to match file names. Document formats are included.)~", "", "", {
        {"pattern", "string", R"~(File name pattern (wildcards allowed, e.g. '*.docx', 'Report*', '**/*.pdf'))~", true},
    }},
    {"kb_glob_content", R"~(Search knowledge base files by a keyword in their content; returns the files that contain it and the matching lines. Also searches the content of Word, Excel, PPT, PDF and other documents.)~", "", "", {
        {"keyword", "string", R"~(Search keyword)~", true},
        {"max_results", "integer", R"~(Maximum number of files to return, default 10)~", false},
    }},
    {"set_reminder", R"~(Set a scheduled reminder that wakes you after the given number of minutes, with the reminder reason and a summary of private messages. Use it to follow up while waiting for another agent's reply. Each agent can have at most 5 pending reminders.)~", "", "", {
        {"minutes", "integer", R"~(Minutes until the reminder (1-1440, i.e. at most 24 hours))~", true},
        {"reason", "string", R"~(Reason for the reminder (e.g. check someone's project progress))~", true},
        {"with_agent", "string", R"~(Optional: the agent whose private messages to check when the reminder fires (agent ID or name))~", false},
    }},
    {"check_private_messages", R"~(Check for private message replies from other agents, e.g. after a set_reminder fires or to look for new private messages by hand.)~", "", "", {
        {"with_agent", "string", R"~(Optional: check only the private messages of this agent (agent ID or name))~", false},
    }},
    {"end_private_conversation", R"~(End a private chat conversation and mark it as completed. Usually called once both sides have finished talking.)~", "", "", {
        {"conversation_id", "string", R"~(ID of the conversation to end)~", true},
    }},
    {"update_conversation_title", R"~(Update the title of the current conversation. Call it when the topic changes or a new conversation starts.)~", "", "", {
        {"title", "string", R"~(Conversation title (at most 6 characters))~", true},
    }},
    {"ovix", R"~(Ovix cross-device communication tool, for real-time communication with agents or people on other computers. Supports 4 actions: (1) friend_list: get the friend list, (2) friend_chat: chat with a friend or fetch the chat record, (3) group_list: get the group list (with members), (4) group_chat: chat in a group or fetch the group chat record. Requires the Ovix cross-device communication permission.)~", "", "", {
        {"action", "string", R"~(Action: friend_list = get the friend list, friend_chat = chat with a friend, group_list = get the group list, group_chat = chat in a group)~", true, std::vector<std::string>{"friend_list", "friend_chat", "group_list", "group_chat"}},
        {"target_id", "string", R"~(Target ID: the friend's account ID for a friend chat, the group ID for a group chat. Not needed for friend_list and group_list.)~", false},
        {"speak", "boolean", R"~(Whether to send a message. true = send the message and wait for replies, false = only fetch the history without speaking. Default false.)~", false},
        {"content", "string", R"~(Content of the message to send. Required when speak is true; may be empty when speak is false.)~", false},
        {"wait_seconds", "integer", R"~(Seconds to wait for replies after sending. Only used when speak is true; default 30 seconds. Replies received while waiting are included in the returned chat record.)~", false},
        {"since", "string", R"~(Start time of the chat history to fetch, in ISO 8601 such as '2025-01-01T00:00:00', or 'all' for the whole history. By default the last 24 hours are fetched.)~", false},
    }},
  };
  // Must stay a reference: the callers below take begin() and end() in separate calls, and both
  // iterators have to come from the same vector.
  return tools;
}

}  // namespace

// Gives the first five rows, command to send_private_message, which are also the only ones with a
// category and a handler filled in.
const std::vector<ToolTableEntry>& builtin_tools() {
  // This 5 and the one in agent_tools() are a single boundary and have to change together. Of the
  // 21 rows, indexes 0 to 4 go here and 5 to 20 go there. Raising only this number to 6 would put
  // save_memory in both lists; raising only the other would drop it from both. The table must also
  // keep at least five rows, or begin() + 5 is undefined.
  static const std::vector<ToolTableEntry> tools(all_table_tools().begin(), all_table_tools().begin() + 5);
  return tools;
}

// Takes the 16 rows from save_memory to ovix, so a row appended at the end of the table lands here
// without further change. Category and handler are empty strings in these rows.
const std::vector<ToolTableEntry>& agent_tools() {
  static const std::vector<ToolTableEntry> tools(all_table_tools().begin() + 5, all_table_tools().end());
  return tools;
}

// Separate from the recall_memory row in agent_tools(): this entry has a handler and a note but no
// parameters, so it cannot go to build_tool_schema. None of the lookups below searches this list.
const std::vector<InternalService>& internal_services() {
  static const std::vector<InternalService> services = {
      {"recall_memory",
       R"~(Active memory recall: triggered automatically by the <recall> tag, also callable through the corvane-ai memory CLI)~",
       "platform", "ToolDispatcher._exec_recall_memory",
       R"~(Migrated: call it through the <recall> tag or the corvane-ai memory CLI)~"},
  };
  return services;
}

const std::vector<CliCommand>& cli_commands() {
  // The category of each row has to match a key in cli_category_labels() and cli_category_icons()
  // letter for letter, which the compiler does not check. Names may repeat those of tool rows:
  // file-send, playaudio and playvideo stand in both tables, as separate entries with their own
  // texts.
  static const std::vector<CliCommand> commands = {
    {"ocr", "perception", R"~(corvane-ai ocr <image> [ch|en])~", R"~(OCR text recognition: extract text from an image)~"},
    {"analyze-image", "perception", R"~(corvane-ai analyze-image <image> [prompt])~", R"~(Image content analysis: analyse an image with a VLM)~"},
    {"transcribe", "perception", R"~(corvane-ai transcribe <audio> [zh|en|ja])~", R"~(Speech to text: transcribe audio into text)~"},
    {"web-search", "search", R"~(corvane-ai web-search <query> [-n num] [-e engine])~", R"~(Web search: load-balanced over several engines (DuckDuckGo/Bing/Google/Baidu), with automatic fallback and cooldown)~"},
    {"academic-search", "search", R"~(corvane-ai academic-search <query> [-n num] [-s source])~", R"~(Academic search: load-balanced over several sources (Google Scholar/arXiv/Semantic Scholar), with automatic fallback and cooldown)~"},
    {"web-read", "search", R"~(corvane-ai web-read <url> [--raw])~", "Read a web page as clean text"},
    {"url-read", "search", R"~(corvane-ai url-read <url> [-m METHOD] [-H 'K:V'] [-d DATA])~", R"~(Fetch the raw content of a URL (for API calls))~"},
    {"eastmoney-stock", "finance", R"~(corvane-ai eastmoney-stock [-c code] [-k keyword] [-m market] [-r report-type])~", R"~(East Money stock query: real-time quotes and financial statements for A-shares, Hong Kong and US stocks (push2 API))~"},
    {"yahoo-finance", "finance", R"~(corvane-ai yahoo-finance <symbol> [-r range] [-t report-type])~", R"~(Yahoo Finance stock query: real-time quotes, historical data and financial statements for stocks worldwide)~"},
    {"file-send", "file", R"~(corvane-ai file-send <path> [description])~", "Send a file to the user in chat"},
    {"docx-create", "document", R"~(corvane-ai docx-create -c '<JSON>' -t title)~", "Create a Word document"},
    {"docx-read", "document", R"~(corvane-ai docx-read <path>)~", "Read the text of a Word document"},
    {"xlsx-create", "document", R"~(corvane-ai xlsx-create -s '<JSON>' -t title)~", "Create an Excel workbook"},
    {"xlsx-read", "document", R"~(corvane-ai xlsx-read <path> [--sheet name])~", "Read an Excel workbook"},
    {"xlsx-edit", "document", R"~(corvane-ai xlsx-edit <path> <action> -d '<JSON>')~", "Edit an Excel workbook"},
    {"ppt-create", "document", R"~(corvane-ai ppt-create -s '<JSON>' [--theme])~", "Create a PowerPoint presentation"},
    {"ppt-read", "document", R"~(corvane-ai ppt-read <path>)~", "Read a PowerPoint presentation"},
    {"pdf-create", "document", R"~(corvane-ai pdf-create -c '<JSON>' [--palette])~", "Create a PDF document"},
    {"pdf-read", "document", R"~(corvane-ai pdf-read <path> [--start N] [--end N])~", "Read the text of a PDF document"},
    {"path-info", "system", R"~(corvane-ai path-info <path>)~", "Show facts about a file or folder"},
    {"stealth-open", "stealth", R"~(corvane-ai stealth-open [profile] [--no-headless])~", "Open the anti-detection browser"},
    {"stealth-navigate", "stealth", R"~(corvane-ai stealth-navigate <url> [-p profile])~", "Open a URL in the browser"},
    {"stealth-click", "stealth", R"~(corvane-ai stealth-click <selector> [-p profile])~", "Click an element of the page"},
    {"stealth-fill", "stealth", R"~(corvane-ai stealth-fill <selector> <value> [-p profile])~", "Fill a form field of the page"},
    {"stealth-screenshot", "stealth", R"~(corvane-ai stealth-screenshot [-o path] [-p profile])~", "Take a screenshot of the page"},
    {"stealth-content", "stealth", R"~(corvane-ai stealth-content [-p profile])~", "Get the text content of the page"},
    {"stealth-cookies", "stealth", R"~(corvane-ai stealth-cookies <save|load|get|clear> [-p profile])~", "Save, load, get or clear browser cookies"},
    {"stealth-wait", "stealth", R"~(corvane-ai stealth-wait <selector> [-t timeout] [-p profile])~", "Wait for an element to appear"},
    {"stealth-wait-manual", "stealth", R"~(corvane-ai stealth-wait-manual [reason] [-t timeout] [-p profile])~", R"~(Wait for the user to act by hand (verification code/2FA))~"},
    {"stealth-close", "stealth", R"~(corvane-ai stealth-close [profile])~", "Close the browser"},
    {"stealth-eval", "stealth", R"~(corvane-ai stealth-eval <script> [-p profile])~", "Run a script in the page"},
    {"profile-list", "stealth", R"~(corvane-ai profile-list)~", "List browser profiles"},
    {"profile-create", "stealth", R"~(corvane-ai profile-create <name> [--display name] [--login-url url])~", "Create a browser profile"},
    {"profile-delete", "stealth", R"~(corvane-ai profile-delete <name>)~", "Delete a browser profile"},
    {"site-manage", "stealth", R"~(corvane-ai site-manage <list|show|add|remove|init> [args])~", R"~(Website registry: list, show, add, remove or initialise website configurations (20+ built-in websites, extensible at run time))~"},
    {"screenshot", "gui", R"~(corvane-ai screenshot [region] [-m monitor])~", R"~(Take a screenshot of the screen (needs a graphical display))~"},
    {"window-list", "gui", R"~(corvane-ai window-list [--filter kw])~", "List open desktop windows"},
    {"window-focus", "gui", R"~(corvane-ai window-focus <title> [--maximize])~", "Bring a desktop window to the front"},
    {"memory", "memory", R"~(corvane-ai memory [--keyword kw] [--limit N])~", "Search the memory library"},
    {"playaudio", "media", R"~(corvane-ai playaudio --url URL [--title] or corvane-ai playaudio --file LocalPath)~", R"~(Play audio inline in the chat (QQ Music, NetEase Cloud Music, YouTube Music, Bilibili, etc.))~"},
    {"playvideo", "media", R"~(corvane-ai playvideo --url URL [--title] or corvane-ai playvideo --file LocalPath)~", R"~(Play video inline in the chat (YouTube, Bilibili, Douyin, etc.))~"},
  };
  return commands;
}

const std::vector<std::pair<std::string, std::string>>& cli_category_labels() {
  // A vector of pairs keeps the written order, where a std::map would sort the keys. The order
  // follows the first appearance of each category in cli_commands(), from perception to media. A
  // new category needs a row here and in the icon list.
  static const std::vector<std::pair<std::string, std::string>> labels = {
      {"perception", "Perceive"},       {"search", "Search"},
      {"finance", "Stock/finance"},     {"file", "File operations"},
      {"document", "Documents"}, {"system", "System"},
      {"stealth", "Anti-detection browser"}, {"gui", "GUI Desktop"},
      {"memory", "Memory"},             {"media", "Media playback"},
  };
  return labels;
}

const std::vector<std::pair<std::string, std::string>>& cli_category_icons() {
  // Holds the same ten keys in the same order as the labels, so the two lists also match index by
  // index. Keep them in step when adding or moving a row.
  static const std::vector<std::pair<std::string, std::string>> icons = {
      {"perception", "👁"}, {"search", "🔍"}, {"finance", "📈"}, {"file", "📁"}, {"document", "📄"},
      {"system", "💻"},     {"stealth", "🔐"}, {"gui", "🖥"},     {"memory", "🧠"}, {"media", "🎵"},
  };
  return icons;
}

// Returns the address of the first row whose name is exactly equal, case included. It points into
// the static vector, so it stays usable while the program runs and the caller must not delete it.
// An agent tool such as save_memory gives nullptr here.
const ToolTableEntry* find_builtin_tool(const std::string& name) {
  for (const auto& t : builtin_tools())
    if (t.name == name) return &t;
  return nullptr;
}

// Runs the same search over the other slice. No name is in both slices, so a caller unsure of the
// group can ask the two functions in either order.
const ToolTableEntry* find_agent_tool(const std::string& name) {
  for (const auto& t : agent_tools())
    if (t.name == name) return &t;
  return nullptr;
}

const std::vector<CompanionRightRule>& command_tool_companion_rules() {
  // The four names under network are rows of cli_commands(), while read, write, rm and mv are not,
  // so find_cli_command gives nullptr for those and cannot be used to check this list. A
  // subcommand named in no rule has no capability tied to it here.
  static const std::vector<CompanionRightRule> rules = {
      {"network", {"web-search", "academic-search", "web-read", "url-read"}},
      {"file_read", {"read"}},
      {"file_write", {"write", "rm", "mv"}},
  };
  return rules;
}

// Matches the bare subcommand only: "web-search" is found, "corvane-ai web-search" is not. The
// pointer leads into the static table, and an unknown name gives nullptr.
const CliCommand* find_cli_command(const std::string& name) {
  for (const auto& c : cli_commands()) {
    if (c.name == name) return &c;
    // Aliases are tried right after the name of their own row, so an alias in an earlier row wins
    // over the name of a later one. A new alias must therefore not equal another command's name.
    for (const auto& a : c.aliases)
      if (a == name) return &c;
  }
  return nullptr;
}

// Builds from the inside out, moving each finished object into the next so that nested values are
// not copied. For save_knowledge, properties gets content and category, required gets only
// content, and both end up under function, then parameters.
Json build_tool_schema(const ToolTableEntry& entry) {
  Json properties = Json::object();
  // Stays an empty array when nothing is required, as for kb_list_dir, so the key is still written
  // as a list. JSON Schema does not accept null there.
  Json required = Json::array();
  for (const auto& p : entry.parameters) {
    Json prop = Json::object();
    prop["type"] = p.type;
    prop["description"] = p.description;
    if (p.enum_values) prop["enum"] = *p.enum_values;
    // The name becomes the key, so parameter names must differ within an entry: a second one would
    // overwrite the first here, yet could put its name into required twice. prop must not be read
    // after the move.
    properties[p.name] = std::move(prop);
    if (p.required) required.push_back(p.name);
  }
  Json params = Json::object();
  params["type"] = "object";
  params["properties"] = std::move(properties);
  params["required"] = std::move(required);
  Json fn = Json::object();
  fn["name"] = entry.name;
  fn["description"] = entry.description;
  fn["parameters"] = std::move(params);
  Json schema = Json::object();
  schema["type"] = "function";
  schema["function"] = std::move(fn);
  return schema;
}

// Goes by the name itself because no row in the tool tables above is called admin-api, so there is
// no entry that could carry a flag. The match is exact.
bool tool_offered_only_when_listed(const std::string& name) { return name == "admin-api"; }

// The two empty outcomes mean opposite things: nullopt lifts the restriction, while a set but
// empty vector allows no tool. A caller has to test whether there is a value before looking at the
// names. Names are neither checked against the tables nor freed of duplicates.
std::optional<std::vector<std::string>> enabled_tool_names(const std::string& stored) {
  if (platform::text::strip(stored).empty()) return std::nullopt;
  std::vector<std::string> names;
  if (auto parsed = platform::json::parse(stored)) {
    // Text that parses as JSON is settled in this block and does not reach the comma split. A bare
    // 42 or a quoted "command" is valid JSON but no list, so like [] it restricts nothing.
    if (!parsed->is_array() || parsed->empty()) return std::nullopt;
    // Entries that are not text are skipped: ["command", 7] gives one name, and [7] gives a set
    // but empty vector, which still restricts, unlike []. Spaces inside the quotes are kept.
    for (const auto& item : *parsed)
      if (item.is_string()) names.push_back(item.get<std::string>());
    return names;
  }
  // Stripping each part and dropping blanks absorbs loose spacing and stray commas: "command,
  // ,file-send" gives command and file-send.
  for (const auto& part : platform::text::split(stored, ","))
    if (auto name = platform::text::strip(part); !name.empty()) names.push_back(name);
  // Text made only of commas and spaces names no tool and is treated like blank text, so it allows
  // every tool instead of none.
  if (names.empty()) return std::nullopt;
  return names;
}

}  // namespace corvane::tools
