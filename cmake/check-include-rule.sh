#!/usr/bin/env bash
# The include rule of the layers, run by every build: a folder includes only the folders below it
# (see ARCHITECTURE.md), and plain C++ folders include no Qt header. Inside app/window a feature
# folder includes the shared chrome (app/window/chrome), the models and its own parts (its
# sub-folders), never a sibling; a part includes the chrome and the models; the application shell
# (app/window/shell) includes them all.
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

shared="platform kit app/guithread app/staging app/leftpane"
models="$shared app/transfers app/sftp app/smb app/sync"
# allowed FOLDER: the folders whose headers FOLDER may include (its own always included).
allowed() {
  case "$1" in
    platform*) echo "platform" ;;
    kit) echo "platform kit" ;;
    extension) echo "platform kit extension" ;;
    brastel) echo "platform kit extension brastel" ;;
    app/guithread) echo "platform kit app/guithread" ;;
    app/staging) echo "platform kit app/staging" ;;
    app/leftpane) echo "$shared" ;;
    app/transfers|app/sftp|app/smb) echo "$shared $1" ;;
    app/sync) echo "$shared app/sync app/transfers app/sftp/engine app/smb/engine" ;;
    app/window/chrome) echo "$models app/window/chrome" ;;
    app/window/shell|app) echo "platform kit app" ;;
    app/window/*) echo "$models app/window/chrome $1" ;;
    *) echo "" ;;
  esac
}
# Plain C++ folders: engines and everything below the models.
plain() {
  case "$1" in
    platform*|kit|extension|brastel|app/staging|app/*/engine) return 0 ;;
    *) return 1 ;;
  esac
}
# The layer a file belongs to: its top folder, or app/<folder> (an engine counts with its folder
# for the include rule, and on its own for the Qt rule).
layer() {
  case "$1" in
    app/window/*/*/*) echo "$1" | cut -d/ -f1-4 ;;
    app/window/*/*) echo "$1" | cut -d/ -f1-3 ;;
    app/*/*/*) echo "$1" | cut -d/ -f1-2 ;;
    app/*/*) echo "$1" | cut -d/ -f1-2 ;;
    app/*) echo app ;;
    *) echo "$1" | cut -d/ -f1 ;;
  esac
}

status=0
while IFS= read -r file; do
  dir="$(dirname "$file")"
  from="$(layer "$file")"
  if [[ "$dir" == app/window ]]; then
    echo "include rule: $file sits in app/window itself, outside every feature folder" >&2
    status=1
    continue
  fi
  ok="$(allowed "$from")"
  [[ -z "$ok" ]] && continue
  while IFS= read -r inc; do
    case "$inc" in
      app/*|kit/*|platform/*|extension/*|brastel/*) ;;
      *) continue ;;
    esac
    target="$(layer "$inc")"
    fine=0
    for a in $ok; do
      if [[ "$target" == "$a" || "$inc" == "$a"/* ]]; then fine=1; fi
    done
    if [[ $fine -eq 0 ]]; then
      echo "include rule: $file includes \"$inc\" ($from may include only: $ok)" >&2
      status=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
  if plain "$dir" && grep -Eq '^[[:space:]]*#[[:space:]]*include[[:space:]]*<Q' "$file"; then
    echo "include rule: $file is plain C++ and includes a Qt header" >&2
    status=1
  fi
done < <(find platform kit extension brastel app -name '*.h' -o -name '*.cpp' 2>/dev/null | sort)
exit $status
