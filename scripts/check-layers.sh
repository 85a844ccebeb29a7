#!/usr/bin/env bash
# Fails when a source file includes a folder of a higher layer than its own,
# or names the namespace of a higher layer's folder (a forward declaration of
# web::APIServer in chat/ is as much a dependency as an include).
# Layers, lowest first (folders on one line share a layer):
#   platform
#   core
#   data llm speech ops
#   tools agents
#   chat
#   web
#   chat/http admin org chatbot desktop browser workflow ovix communication
#   app companion
#   media (the imaging and PDF module: it includes the headers of the code it
#   serves and is included by nothing)
set -euo pipefail
# The tree to check: src/ of this checkout unless a test names another.
cd "${CHECK_LAYERS_ROOT:-$(dirname "$0")/../src}"

# One pass in one process: every file is read once, for its includes and for
# the namespaces it names.
find . -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.cc' -o -name '*.h' \) -print0 |
  perl -0 -e '
    use strict; use warnings;
    sub rank {
      my ($f) = @_;
      return 0 if $f eq "platform";
      return 1 if $f eq "core";
      return 2 if $f =~ /^(?:data|llm|speech|ops)$/;
      return 3 if $f =~ /^(?:tools|agents)$/;
      return 4 if $f eq "chat";
      return 5 if $f eq "web";
      return 6 if $f =~ m{/http$} || $f =~ /^(?:admin|org|chatbot|desktop|browser|workflow|ovix|communication)$/;
      return 7 if $f =~ /^(?:app|companion|media)$/;
      return -1;
    }
    # The folder a path belongs to: an http/ sub-folder counts on its own.
    sub folder {
      my ($p) = @_;
      (my $top = $p) =~ s{/.*}{}s;
      return $p =~ m{/http/} ? "$top/http" : $top;
    }
    my $status = 0;
    my %named;  # "file ns" pairs
    while (defined(my $file = <STDIN>)) {
      chomp $file;
      my $path = $file; $path =~ s{^\./}{};
      my $own = folder($path);
      my $own_rank = rank($own);
      # A lower folder'"'"'s http/ sub-folder holds its route family, which plugs
      # into the web server: it sits at the web layer.
      $own_rank = 5 if $path =~ m{/http/} && $own_rank >= 0 && $own_rank < 5;
      open(my $fh, "<", $file) or die "check-layers: cannot read $file: $!\n";
      my @lines = <$fh>;
      close $fh;
      if ($own_rank < 0) {
        print "check-layers: $file: folder '"'"'$own'"'"' has no layer (add it to scripts/check-layers.sh)\n";
        $status = 1;
      } else {
        for (@lines) {
          next unless /^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)"/;
          my $inc = $1;
          my $target = folder($inc);
          my $target_rank = rank($target);
          next if $target_rank < 0;
          if ($target_rank > $own_rank) {
            print "check-layers: $path includes \"$inc\" ($target is above $own)\n";
            $status = 1;
          }
          # The HTTP plumbing knows nothing of the conversation runtime:
          # chat'"'"'s route families sit on top of both.
          if ($own eq "web" && $target eq "chat") {
            print "check-layers: $path includes \"$inc\" (web/ is plumbing and never includes chat/)\n";
            $status = 1;
          }
          # app/ is the top: its neighbours on the same layer do not include it.
          if ($target eq "app" && $own ne "app") {
            print "check-layers: $path includes \"$inc\" (nothing outside app/ includes app/)\n";
            $status = 1;
          }
        }
      }
      # Namespaces follow the folders: `web::` (or `corvane::web::`, or a
      # `namespace corvane::web {` block) in a lower folder names something
      # above it. Comments are left out; an http/ folder is named by its
      # parent'"'"'s namespace and counts at its own rank here.
      for (@lines) {
        my $line = $_;
        $line =~ s{//.*}{};
        while ($line =~ /(?:^|[^A-Za-z0-9_:])(?:corvane::)?([a-z]+)::/g) { $named{"$file $1"} = 1 }
        while ($line =~ /namespace corvane::([a-z]+)/g) { $named{"$file $1"} = 1 }
      }
    }
    for my $pair (sort keys %named) {
      my ($file, $ns) = split / /, $pair, 2;
      my $path = $file; $path =~ s{^\./}{};
      my $own = folder($path);
      my $own_rank = rank($own);
      my $ns_rank = rank($ns);
      next if $own_rank < 0 || $ns_rank < 0;
      if ($ns_rank > $own_rank) {
        print "check-layers: $path names namespace ${ns}:: ($ns is above $own)\n";
        $status = 1;
      }
    }
    print "check-layers: every include and namespace stays in its layer or below\n" if $status == 0;
    exit $status;
  '
