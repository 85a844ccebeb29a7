#!/usr/bin/env bash
# Fails when process-wide state has no owner. Outside platform/ every mutable
# object lives in something an owner builds (the application, a program's
# entry point, a test fixture) and reaches the code that needs it through a
# constructor or a platform::ProcessView. Two shapes are looked for:
#   - a mutable variable at namespace scope (const and constexpr ones are fine);
#   - a `static` object that is not const: function-local or a class member.
# The few that need no owner are listed below, each with its reason.
set -euo pipefail
cd "$(dirname "$0")/../src"

# "file|name" of the statics that stay.
allowed=(
  # Facts of how and where the process started, read once: the start-up file path
  # (--config) and its time zone, the build's version, the machine's environment.
  "core/utils.cpp|cache"
  "core/version.cpp|cache"
  "core/env_detect.cpp|probe"
  # Mutexes that serialise work on one resource and hold no data.
  "tools/tool_dispatcher_memory.cpp|mu"
  "tools/office/pdf_skills.cpp|build_lock"
  # Mirrors fontconfig's own process-wide font set, which nothing can unregister.
  "tools/office/pdf_fonts.cpp|r"
  # A random source for MIME boundaries and message ids: nothing reads it back.
  "tools/email/smtp_send.cpp|mu"
  "tools/email/smtp_send.cpp|gen"
  # One-time initialisation of a C library or of the process's signal disposition.
  "chatbot/bridge_process.cpp|sigpipe_once"
  "browser/search/html_document.cpp|once"
  "media/images.cpp|once"
  "media/images.cpp|ok"
  "media/pdf_canvas.cpp|once"
  "media/pdf_canvas.cpp|ok"
  "media/pdf_text.cpp|once"
  # Compiled forms of constant patterns and interface descriptions.
  "tools/executor/auto_fix.cpp|cache"
  "media/tray_icon.cpp|item_info"
  "media/tray_icon.cpp|menu_info"
  # Keeps the D-Bus names of one process distinct.
  "media/tray_icon.cpp|counter"
  # The host interpreter's version, asked once on the event loop.
  "tools/system/system_skills.cpp|cached"
  # Stateless adapters over the operating system and a table of constructors.
  "app/platform_open.cpp|opener"
  "app/tray.cpp|facility"
  "app/default_factory.cpp|factory"
  "ops/deps_checker.cpp|env"
  "ops/update_manager.cpp|replacer"
  # The process has one standard input and one reader of it.
  "app/console.cpp|input"
  # Set by a signal handler, which can reach nothing else.
  "app/wizard.cpp|g_interrupted"
  # The ports this process's own guard proxies listen on: a fact of the process
  # that every proxy, whoever built it, must see (like the protected ports).
  "browser/stealth/guard_proxy.cpp|mu"
  "browser/stealth/guard_proxy.cpp|ports"

  # The Ovix library's loggers: the mutex makes spdlog's registry look-up and
  # registration one step; the stderr sink (fixed format) is shared by the loggers
  # it names when no application owns the output.
  "ovix/core_rest.cpp|mu"
  "ovix/core_rest.cpp|sink"
)

status=0

scan() {
  # Prints "file|line|name|kind" for each mutable static or namespace-scope variable.
  awk '
    function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }
    function strip_templates(s,   prev) {
      prev = ""
      while (prev != s) { prev = s; gsub(/<[^<>]*>/, "", s) }
      return s
    }
    # The index of the first of the given characters in s, 0 when none.
    function first_of(s, chars,   i, c) {
      for (i = 1; i <= length(s); i++) { c = substr(s, i, 1); if (index(chars, c)) return i }
      return 0
    }
    function var_name(s,   n) {
      n = first_of(s, "=({;")
      if (n) s = substr(s, 1, n - 1)
      s = trim(s)
      sub(/\[[^]]*\]$/, "", s)
      s = trim(s)
      if (match(s, /[A-Za-z_][A-Za-z0-9_:]*$/)) return substr(s, RSTART, RLENGTH)
      return ""
    }
    # True when the statement head declares a variable, not a function or a type.
    function is_variable(h,   p, q) {
      if (h ~ /^(using|typedef|namespace|class|struct|enum|union|friend|template|static_assert|extern|return|case|default|public|private|protected|goto|if|for|while|switch|do|else|try|catch|operator)[^A-Za-z0-9_]/) return 0
      if (h ~ /^(class|struct|enum|union)$/) return 0
      if (h !~ /^[A-Za-z_:]/) return 0
      if (h ~ /operator[^A-Za-z0-9_]/) return 0
      p = first_of(h, "(")
      q = first_of(h, "={")
      if (p && (!q || p < q)) return 0
      return 1
    }
    function is_const(h) {
      return h ~ /^(const|constexpr|constinit[ \t]+const)[^A-Za-z0-9_]/
    }
    function head_of(s,   h) {
      h = trim(s)
      gsub(/\[\[[^]]*\]\][ \t]*/, "", h)
      h = strip_templates(h)
      return trim(h)
    }
    # Classifies the statement that ends here; at namespace scope every variable
    # counts, elsewhere only the `static` ones.
    function statement(text, at_ns, line,   h, name) {
      h = head_of(text)
      if (h == "") return
      # A handle on a named logger: the loggers themselves live in platform.
      if (h ~ /get_logger[ \t]*\(/) return
      if (at_ns) {
        sub(/^(static|inline|thread_local)[ \t]+/, "", h)
        sub(/^(static|inline|thread_local)[ \t]+/, "", h)
      } else {
        if (h !~ /^static[ \t]/) return
        sub(/^static[ \t]+/, "", h)
        sub(/^(inline|thread_local)[ \t]+/, "", h)
      }
      if (is_const(h) || !is_variable(h)) return
      name = var_name(h)
      if (name != "") print FILENAME "|" line "|" name "|" (at_ns ? "namespace" : "static")
    }
    function all_namespace(   i) {
      for (i = 1; i <= depth; i++) if (kind[i] != "ns") return 0
      return 1
    }
    BEGIN { depth = 0; text = ""; start = 0; in_block = 0; in_raw = ""; in_macro = 0 }
    FNR == 1 { depth = 0; text = ""; start = 0; in_block = 0; in_raw = ""; in_macro = 0 }
    {
      line = $0
      if (in_macro) { in_macro = (line ~ /\\$/); next }
      if (in_raw != "") {
        n = index(line, in_raw)
        if (!n) next
        line = "\"\"" substr(line, n + length(in_raw))
        in_raw = ""
      }
      if (in_block) {
        n = index(line, "*/")
        if (!n) next
        line = substr(line, n + 2)
        in_block = 0
      }
      if (line ~ /^[ \t]*#/) { in_macro = (line ~ /\\$/); next }
      # Raw strings: one that does not close on this line hides the lines up to its end.
      while (match(line, /R"[^(" ]*\(/)) {
        delim = ")" substr(line, RSTART + 2, RLENGTH - 3) "\""
        rest = substr(line, RSTART + RLENGTH)
        n = index(rest, delim)
        if (n) { line = substr(line, 1, RSTART - 1) "\"\"" substr(rest, n + length(delim)) }
        else { line = substr(line, 1, RSTART - 1) "\"\""; in_raw = delim; break }
      }
      gsub(/\\\\/, "", line)
      gsub(/\\"/, "", line)
      gsub(/"[^"]*"/, "\"\"", line)
      gsub(/'\''[^'\'']*'\''/, "0", line)
      sub(/\/\/.*/, "", line)
      while ((n = index(line, "/*"))) {
        m = index(substr(line, n + 2), "*/")
        if (m) line = substr(line, 1, n - 1) " " substr(line, n + m + 3)
        else { line = substr(line, 1, n - 1); in_block = 1 }
      }
      for (i = 1; i <= length(line); i++) {
        c = substr(line, i, 1)
        if (c == ";") {
          statement(text, all_namespace(), start)
          text = ""
        } else if (c == "{") {
          h = head_of(text)
          at_ns = all_namespace()
          if (h ~ /^(inline[ \t]+)?namespace([^A-Za-z0-9_]|$)/ || h ~ /^extern[ \t]*""/) k = "ns"
          else k = "other"
          if (k == "other") statement(text, at_ns, start)
          kind[++depth] = k
          # A brace that opens an initialiser or a body leaves no head behind it.
          text = ""
        } else if (c == "}") {
          if (depth > 0) depth--
          text = ""
        } else {
          if (text == "" && c !~ /[ \t]/) start = FNR
          if (text != "" || c !~ /[ \t]/) text = text c
        }
      }
      if (text != "") text = text " "
    }
  ' "$@"
}

mapfile -t files < <(find . \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -not -path './platform/*' |
                       sed 's|^\./||' | sort)
while IFS='|' read -r file line name kind; do
    ok=0
    for entry in "${allowed[@]}"; do
      [ "$entry" = "$file|$name" ] && ok=1
    done
    if [ "$ok" -eq 0 ]; then
      if [ "$kind" = namespace ]; then
        echo "check-globals: $file:$line holds mutable state at namespace scope ($name); give it an owner"
      else
        echo "check-globals: $file:$line keeps a mutable static ($name); give it an owner"
      fi
      status=1
    fi
done < <(scan "${files[@]}")

if [ "$status" -eq 0 ]; then
  echo "check-globals: every piece of process-wide state has an owner"
fi
exit "$status"
