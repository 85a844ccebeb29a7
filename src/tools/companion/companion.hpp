#pragma once
// The companion command "corvane-ai" that agents run through the command
// tool. The subcommands built here are the file, system and media ones; the
// markers it prints on standard output ask the command tool to send a file
// or embed a player:
//   __SEND_FILE__<path>|<description>__END__
//   __EMBED_AUDIO__<url>|<title>__END__
//   __EMBED_VIDEO__<url>|<title>__END__

#include <iosfwd>
#include <string>
#include <vector>

namespace corvane::tools::companion {

// Runs one invocation (`args` without the program name); returns the exit status.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The archive and memory subcommands (companion_archive.cpp).
int zip_command(const std::vector<std::string>& paths, std::ostream& out, std::ostream& err);
int unzip_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int memory_command(const std::string& keyword, long long limit, std::ostream& out, std::ostream& err);

// The marker lines, fields trimmed of line breaks and "|" so one marker stays one line.
std::string send_file_marker(const std::string& path, const std::string& description);
std::string embed_marker(bool audio, const std::string& url, const std::string& title);

}  // namespace corvane::tools::companion
