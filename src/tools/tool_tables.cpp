#include "tools/tool_tables.hpp"

namespace corvane::tools {

Json ToolParam::to_dict() const {
  Json d = Json::object();
  d["name"] = name;
  d["type"] = type;
  d["description"] = description;
  d["required"] = required;
  if (enum_values) d["enum"] = *enum_values;
  return d;
}

Json ToolTableEntry::parameters_json() const {
  Json list = Json::array();
  for (const auto& p : parameters) list.push_back(p.to_dict());
  return list;
}

namespace {

// The texts below are what the models read, spacing and full-width punctuation included.
const std::vector<ToolTableEntry>& all_table_tools() {
  static const std::vector<ToolTableEntry> tools = {
    {"command", R"~(Execute shell command line. All system operations are done through this tool, including file read/write, search, OCR, network requests, document generation, etc. Use corvane-ai CLI for subcommands. Multiple commands joined with &&.)~", "platform", "ToolDispatcher._exec_command", {
        {"command", "string", R"~(Command line to execute. e.g.: corvane-ai search keywords, corvane-ai docx-create -c '{...}', python3 script.py, ls -la)~", true},
    }},
    {"file-send", R"~(Send file to user, displayed as card in chat. Note: docx/xlsx/ppt/pdf-create commands auto-send files, no need to call this tool again.)~", "media", "ToolDispatcher._exec_file_send", {
        {"file_path", "string", R"~(FileAbsolute path of)~", true},
        {"description", "string", R"~(File description (optional))~", false},
    }},
    {"playaudio", R"~(Embed audio player in chat, supporting YouTube Music, NetEase Cloud Music, QQ Music, Bilibili, etc.)~", "media", "ToolDispatcher._exec_media", {
        {"url", "string", R"~(Audio URL（OnlineLink）)~", false},
        {"file_path", "string", R"~(Local audio file path)~", false},
        {"title", "string", R"~(Player title（Optional）)~", false},
    }},
    {"playvideo", R"~(Embed video player in chat, supporting YouTube, Bilibili, Douyin, etc.)~", "media", "ToolDispatcher._exec_media", {
        {"url", "string", R"~(Video URL（OnlineLink）)~", false},
        {"file_path", "string", R"~(Local video file path)~", false},
        {"title", "string", R"~(Player title（Optional）)~", false},
    }},
    {"send_private_message", R"~(Send private message to other Agents on this machine, supporting file attachments. Requires local communication permission.After sending, intelligently waits for reply（Default45seconds），If the other party replies within wait time, will directly return reply content; if timeout, recommends using set_reminder to set a reminder. Files transferred via local copy, recipient can access file's storage path。)~", "platform", "ToolDispatcher._exec_send_private_message", {
        {"target_agent", "string", R"~(Target agent ID or name (fetch from communicable agent list))~", true},
        {"message", "string", R"~(Message content to send (can be empty when attaching files))~", false},
        {"file_paths", "array", R"~(File path list to attach (absolute paths), files will be copied to upload directory for recipient access. Supports single path string or path array。)~", false},
        {"wait_timeout", "integer", R"~(WaitReply timeout in seconds (default 45 seconds, maximum 120 seconds, 0=don't wait, return immediately))~", false},
    }},
    {"save_memory", R"~(SaveImportantInfotoMemory library. All memories are globally shared and retrievable across sessions. You **must actively** use this tool in the following scenarios: (1)User explicitly expresses preference or habit (2)Obtained important personal info (name, preferences, etc.) (3)Completed important task or reached important conclusions (4)Encountered error and found resolution (5)User asks you to remember something。Don't wait until conversation ends to save——Save immediately when important info found。)~", "", "", {
        {"content", "string", R"~(Memory content to save（User preferences、Important conclusions、Error experience、Personal info, conversation key points etc.), be as detailed and specific as possible)~", true},
        {"key", "string", R"~(Memory category tag (optional): user_pref=User preferences, error_pattern=Error experience, task_summary=Task summary, conversation_insight=Conversation insight. Default conversation_insight)~", false},
    }},
    {"recall_memory", R"~(Instant search memory，FetchHistorical memories correlated with keywords. Use when you need to review previous info or user preferences。)~", "", "", {
        {"query", "string", R"~(Search keywordOr description (can contain time reference, e.g. '2025 January project'))~", true},
        {"limit", "integer", R"~(ReturnResultQuantity limit, default 5)~", false},
    }},
    {"search_chat_history", R"~(SearchHistoryChatRecord，Can search across sessions. Similar to human ability of 'looking through chat records'——When you see a previously discussed topic in memory index，But need specific conversation details, use this tool。Supports cross-session search。)~", "", "", {
        {"query", "string", R"~(Search keywordOr description, e.g. 'Docker deployment issue', 'API design discussed last time')~", true},
        {"session_id", "string", R"~(Limit search by session ID (optional, leave empty to search across all sessions))~", false},
        {"limit", "integer", R"~(ReturnResultQuantity limit, default 10)~", false},
    }},
    {"save_knowledge", R"~(Save professional knowledge to knowledge base for future reuse。Such as technical points, rules of thumb, factual knowledge etc..。)~", "", "", {
        {"content", "string", R"~(Knowledge content to save, concise and clear, one row per knowledge item)~", true},
        {"category", "string", R"~(Knowledge category, e.g.: general, programming, design, api etc. Default general)~", false},
    }},
    {"search_knowledge", R"~(SearchKnowledge baseFetchProfessionalKnowledge. Use when you need professional skill guides (like PDF/DOCX generation format, chart drawing method etc.) or existing knowledge。)~", "", "", {
        {"query", "string", R"~(Search keywordOr description)~", true},
        {"limit", "integer", R"~(ReturnResultQuantity limit, default 5)~", false},
    }},
    {"kb_list_dir", R"~(List files and folders in specified directory in knowledge base。Similar to file manager，ForBrowseKnowledge baseDirectory structure. Supports displaying summary info of document formats (Word/PPT/Excel/PDF)。)~", "", "", {
        {"path", "string", R"~(DirectoryPath（Relative to knowledge base root directory, e.g. '' means root directory, 'Technical Docs' means Technical Docs subdirectory))~", false},
    }},
    {"kb_file_structure", R"~(Get knowledge base complete directory tree structure。For quickly understanding knowledge base organization and file distribution。)~", "", "", {
        {"max_depth", "integer", R"~(DirectoryTreeMaximumDepth，Default3)~", false},
    }},
    {"kb_read_file", R"~(Read full content of specified file in knowledge base. Supports Word(.docx), Excel(.xlsx/.xls), PPT(.pptx), PDF(.pdf), CSV and all text formats. Similar to a person opening a book to read, for getting precise and detailed knowledge。)~", "", "", {
        {"path", "string", R"~(File path（Relative to knowledge base root directory, e.g. 'Technical Docs/API Design.docx'))~", true},
        {"offset", "integer", R"~(Start reading from which row/paragraph/page (optional, default from 1st))~", false},
        {"limit", "integer", R"~(Maximum rows/paragraphs/pages to read (optional, default all))~", false},
    }},
    {"kb_doc_structure", R"~(FetchDocumentStructural outline (like directory). Word returns heading levels and table summaries, Excel returns worksheet and column names, PPT returns slide titles, PDF returns first line of each page. Use this tool to understand document structure before reading full content。)~", "", "", {
        {"path", "string", R"~(File path（Relative to knowledge base root directory, e.g. 'Report/Quarterly Report.docx'))~", true},
        {"max_depth", "integer", R"~(MaximumHierarchy depth (default 3))~", false},
    }},
    {"kb_glob_files", R"~(Search knowledge base files by file name pattern。ClassLike searching in folders, use wildcards to match file names. Supports searching document formats。)~", "", "", {
        {"pattern", "string", R"~(FileName pattern (supports wildcards, e.g. '*.docx', 'Report*', '**/*.pdf'))~", true},
    }},
    {"kb_glob_content", R"~(Search knowledge base files by content keyword。ClassLike searching keywords in files, returns files containing keyword and matching lines. Supports searching content of Word/Excel/PPT/PDF etc. document formats。)~", "", "", {
        {"keyword", "string", R"~(Search keyword)~", true},
        {"max_results", "integer", R"~(Maximum number of files to return, default 10)~", false},
    }},
    {"set_reminder", R"~(SettingScheduled reminder. Auto-wake you after specified minutes, with reminder reason and private message summary. For scenarios of following up after waiting for other agent's reply. Each agent can have at most 5 pending reminders。)~", "", "", {
        {"minutes", "integer", R"~(How many minutes until reminder (1-1440 minutes, i.e. max 24 hours))~", true},
        {"reason", "string", R"~(Reminder reason (e.g.: Check project progress of someone))~", true},
        {"with_agent", "string", R"~(Optional，SpecifyWhich agent's private message to check when reminding (fill agent ID or name))~", false},
    }},
    {"check_private_messages", R"~(Actively check private message replies from other agents. For scenarios after set_reminder triggers or manual check for new private messages。)~", "", "", {
        {"with_agent", "string", R"~(Optional，onlyCheckSpecifyAgent'sPrivate message（FillAgent IDorName）)~", false},
    }},
    {"end_private_conversation", R"~(EndMon Private chatConversation。willConversationMark as completed。UsuallyinDoublejustCommunication doneaftercalluse。)~", "", "", {
        {"conversation_id", "string", R"~(needEnd'sConversationID)~", true},
    }},
    {"update_conversation_title", R"~(UpdatewhenfrontConversation'stitle。inConversationThemeChangedornewConversationStartHourcalluse。)~", "", "", {
        {"title", "string", R"~(Conversationtitle（6Characterbyinner）)~", true},
    }},
    {"ovix", R"~(Ovix Cross-device communicationTool，ForanditsheComputerup's Agent orPersonClassenterrowsnamelyHourCommunication。Supports4thtypesOperation：(1) friend_list FetchFriendList，(2) friend_chat andFriendChat/FetchChatRecord，(3) group_list FetchGroupList（Contains members），(4) group_chat inGroupinChat/FetchGroup chatRecord。Requires ovixCross-device communication Permission。)~", "", "", {
        {"action", "string", R"~(Action type: friend_list=FetchFriendList, friend_chat=FriendChat, group_list=FetchGroupList, group_chat=GroupChat)~", true, std::vector<std::string>{"friend_list", "friend_chat", "group_list", "group_chat"}},
        {"target_id", "string", R"~(goalID：FriendChatHourForFriend'sAccountID，GroupChatHourForGroupID。friend_listandgroup_listOperationnotRequiresthisParameter。)~", false},
        {"speak", "boolean", R"~(iswhetherSendMessage。true=SendMessageafterWaitReturnrestore，false=onlyFetchHistoryRecordnotSpeak。Defaultfalse。)~", false},
        {"content", "string", R"~(needSend'sMessagecontent。speakFortrueHourRequired，speakForfalseHourcanForempty。)~", false},
        {"wait_seconds", "integer", R"~(SendMessageafterWaitReturnrestore'ssecondscount。speakFortrueHourhasEffect，Default30seconds。Waitduringreceived'sReturnrestorewillPackageincludinginReturn'sChatRecordin。)~", false},
        {"since", "string", R"~(FetchHistoryChatRecord'sStartTimePoint。Format：ISO 8601 if '2025-01-01T00:00:00'，or 'all' TableShowFetchAllHistoryRecord。DefaultFetchrecent24smallHour'sRecord。)~", false},
    }},
  };
  return tools;
}

}  // namespace

const std::vector<ToolTableEntry>& builtin_tools() {
  static const std::vector<ToolTableEntry> tools(all_table_tools().begin(), all_table_tools().begin() + 5);
  return tools;
}

const std::vector<ToolTableEntry>& agent_tools() {
  static const std::vector<ToolTableEntry> tools(all_table_tools().begin() + 5, all_table_tools().end());
  return tools;
}

const std::vector<InternalService>& internal_services() {
  static const std::vector<InternalService> services = {
      {"recall_memory",
       R"~(Active memory recall — by <recall> TagAuto trigger，AlsocanVia corvane-ai memory CLI calluse)~",
       "platform", "ToolDispatcher._exec_recall_memory",
       R"~(alreadyMigration: Via <recall> Tagor corvane-ai memory CLI calluse)~"},
  };
  return services;
}

const std::vector<CliCommand>& cli_commands() {
  static const std::vector<CliCommand> commands = {
    {"ocr", "perception", R"~(corvane-ai ocr <image> [ch|en])~", R"~(OCR TextRecognition — fromImageinExtract text)~"},
    {"analyze-image", "perception", R"~(corvane-ai analyze-image <image> [prompt])~", R"~(ImagecontentAnalysis — useuse VLM AnalysisImage)~"},
    {"transcribe", "perception", R"~(corvane-ai transcribe <audio> [zh|en|ja])~", R"~(VoiceConvert to text — willAudioTranscribeForText)~"},
    {"web-search", "search", R"~(corvane-ai web-search <query> [-n num] [-e engine])~", R"~(NetworkSearch — Multi-engine load balancing (DuckDuckGo/Bing/Google/Baidu)，autoFallback+cooldown)~"},
    {"academic-search", "search", R"~(corvane-ai academic-search <query> [-n num] [-s source])~", R"~(Academic search — manysourceLoad balancing (Google Scholar/arXiv/Semantic Scholar)，autoFallback+cooldown)~"},
    {"web-read", "search", R"~(corvane-ai web-read <url> [--raw])~", "Read a web page as clean text"},
    {"url-read", "search", R"~(corvane-ai url-read <url> [-m METHOD] [-H 'K:V'] [-d DATA])~", R"~(Fetch URL originalstartcontent (API calluse))~"},
    {"eastmoney-stock", "finance", R"~(corvane-ai eastmoney-stock [-c code] [-k keyword] [-m market] [-r report-type])~", R"~(East MoneyStockQuery — Ashare/Hong Kong stock/US stockReal-time quotesandFinancial statements (push2 API))~"},
    {"yahoo-finance", "finance", R"~(corvane-ai yahoo-finance <symbol> [-r range] [-t report-type])~", R"~(Yahoo FinanceStockQuery — allGlobal stocksReal-time quotes、HistoryDataandFinancial statements)~"},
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
    {"stealth-wait-manual", "stealth", R"~(corvane-ai stealth-wait-manual [reason] [-t timeout] [-p profile])~", R"~(Wait for manual user operation (Validationcode/2FA))~"},
    {"stealth-close", "stealth", R"~(corvane-ai stealth-close [profile])~", "Close the browser"},
    {"stealth-eval", "stealth", R"~(corvane-ai stealth-eval <script> [-p profile])~", "Run a script in the page"},
    {"profile-list", "stealth", R"~(corvane-ai profile-list)~", "List browser profiles"},
    {"profile-create", "stealth", R"~(corvane-ai profile-create <name> [--display name] [--login-url url])~", "Create a browser profile"},
    {"profile-delete", "stealth", R"~(corvane-ai profile-delete <name>)~", "Delete a browser profile"},
    {"site-manage", "stealth", R"~(corvane-ai site-manage <list|show|add|remove|init> [args])~", R"~(WebsiteRegisterManagement — Columnout/View/add/Delete/InitializationWebsiteConfiguration（Supports 20+ innerSetWebsiteandDynamicExtension）)~"},
    {"screenshot", "gui", R"~(corvane-ai screenshot [region] [-m monitor])~", R"~(Screen screenshot（only Windows/macOS）)~"},
    {"window-list", "gui", R"~(corvane-ai window-list [--filter kw])~", "List open desktop windows"},
    {"window-focus", "gui", R"~(corvane-ai window-focus <title> [--maximize])~", "Bring a desktop window to the front"},
    {"memory", "memory", R"~(corvane-ai memory [--keyword kw] [--limit N])~", "Search the memory library"},
    {"playaudio", "media", R"~(corvane-ai playaudio --url URL [--title] or corvane-ai playaudio --file LocalPath)~", R"~(inChatinInline playbackAudio（QQ Music、NetEase Cloud、YouTube Music、BStationetc.）)~"},
    {"playvideo", "media", R"~(corvane-ai playvideo --url URL [--title] or corvane-ai playvideo --file LocalPath)~", R"~(inChatinInline playbackVideo（YouTube、BStation、Douyinetc.）)~"},
  };
  return commands;
}

const std::vector<std::pair<std::string, std::string>>& cli_category_labels() {
  static const std::vector<std::pair<std::string, std::string>> labels = {
      {"perception", "Perceive"},       {"search", "Search"},
      {"finance", "Stock/finance"},     {"file", "FileOperation"},
      {"document", "DocumentGenerates"}, {"system", "System"},
      {"stealth", "Anti-detection browser"}, {"gui", "GUI Desktop"},
      {"memory", "Memory"},             {"media", "Media playback"},
  };
  return labels;
}

const std::vector<std::pair<std::string, std::string>>& cli_category_icons() {
  static const std::vector<std::pair<std::string, std::string>> icons = {
      {"perception", "👁"}, {"search", "🔍"}, {"finance", "📈"}, {"file", "📁"}, {"document", "📄"},
      {"system", "💻"},     {"stealth", "🔐"}, {"gui", "🖥"},     {"memory", "🧠"}, {"media", "🎵"},
  };
  return icons;
}

const ToolTableEntry* find_builtin_tool(const std::string& name) {
  for (const auto& t : builtin_tools())
    if (t.name == name) return &t;
  return nullptr;
}

const ToolTableEntry* find_agent_tool(const std::string& name) {
  for (const auto& t : agent_tools())
    if (t.name == name) return &t;
  return nullptr;
}

const CliCommand* find_cli_command(const std::string& name) {
  for (const auto& c : cli_commands()) {
    if (c.name == name) return &c;
    for (const auto& a : c.aliases)
      if (a == name) return &c;
  }
  return nullptr;
}

Json build_tool_schema(const ToolTableEntry& entry) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& p : entry.parameters) {
    Json prop = Json::object();
    prop["type"] = p.type;
    prop["description"] = p.description;
    if (p.enum_values) prop["enum"] = *p.enum_values;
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

}  // namespace corvane::tools
