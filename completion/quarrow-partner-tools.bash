# Bash completion of the Quarrow partner tools: qrw_validate, qrw_upload,
# qrw_list, qrw_download and qrw_delete.
#
# Completes each program's options (written with two dashes), the values of
# --bucket and --checksum, a file name after --config, and local paths where
# a program takes them (tar files and bag directories for qrw_validate, files
# for qrw_upload). qrw_download and qrw_delete take object names in the
# restoration bucket, which are not completed (qrw_list shows them).
#
# Installed under each program's name in bash-completion's completions
# folder; it may also be sourced from ~/.bashrc.

# The options of one program, each with "=" when it takes a value.
_qrw_options() {
  case "$1" in
    qrw_validate) echo "--strict --jobs= --json --version --help" ;;
    qrw_upload) echo "--config= --verbose --validate --dry-run --json --version --help" ;;
    qrw_list) echo "--config= --bucket= --limit= --json --version --help" ;;
    qrw_download) echo "--checksum= --no-delete --dry-run --json --config= --version --help" ;;
    qrw_delete) echo "--config= --dry-run --json --version --help" ;;
  esac
}

# Fills COMPREPLY with the values of option $1 that begin with $2; returns 1
# when the option takes no value it can complete.
_qrw_values() {
  local option="$1" cur="$2"
  case "$option" in
    config) compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
    bucket) mapfile -t COMPREPLY < <(compgen -W "restoration receiving" -- "$cur") ;;
    checksum) mapfile -t COMPREPLY < <(compgen -W "md5 sha256 none" -- "$cur") ;;
    limit | jobs) COMPREPLY=() ;;
    *) return 1 ;;
  esac
}

# The name of option word $1 without its one or two dashes and its value.
_qrw_option_name() {
  local name="${1%%=*}"
  name="${name#-}"
  echo "${name#-}"
}

# True when option $1 of program $2 takes a value.
_qrw_takes_value() {
  [[ " $(_qrw_options "$2") " == *" --$1= "* ]]
}

_qrw_complete() {
  local program="${1##*/}"
  COMPREPLY=()
  # The words up to the cursor, split at blanks only: bash also splits at
  # "=", which would separate an option from its value.
  local line="${COMP_LINE:0:COMP_POINT}"
  local -a words
  read -r -a words <<<"$line"
  [[ "$line" == *[[:blank:]] ]] && words+=("")
  local cur="${words[${#words[@]} - 1]}"

  # Options stop at the first name or after "--"; from there on every word is
  # a name. A value given as the next word belongs to its option.
  local i word names=0 pending=""
  for ((i = 1; i < ${#words[@]} - 1; i++)); do
    word="${words[i]}"
    if [[ -n "$pending" ]]; then
      pending=""
    elif [[ "$word" == "--" ]]; then
      names=1
      break
    elif [[ "$word" == -* && "$word" != *=* ]] &&
      _qrw_takes_value "$(_qrw_option_name "$word")" "$program"; then
      pending="$(_qrw_option_name "$word")"
    elif [[ "$word" != -* ]]; then
      names=1
      break
    fi
  done

  if [[ "$names" == 0 && -n "$pending" ]]; then
    _qrw_values "$pending" "$cur"
    return 0
  fi
  if [[ "$names" == 0 && "$cur" == -* ]]; then
    if [[ "$cur" == *=* ]]; then
      _qrw_values "$(_qrw_option_name "$cur")" "${cur#*=}" || return 0
      # With "=" among the word breaks, bash replaces only what follows it.
      if [[ "$COMP_WORDBREAKS" != *=* ]]; then
        COMPREPLY=("${COMPREPLY[@]/#/${cur%%=*}=}")
      fi
      return 0
    fi
    mapfile -t COMPREPLY < <(compgen -W "$(_qrw_options "$program")" -- "$cur")
    [[ "${COMPREPLY[0]}" == *= ]] && compopt -o nospace 2>/dev/null
    return 0
  fi
  case "$program" in
    qrw_validate)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur"; compgen -f -X '!*.tar' -- "$cur")
      ;;
    qrw_upload)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      ;;
  esac
  return 0
}

complete -F _qrw_complete qrw_validate qrw_upload qrw_list qrw_download qrw_delete
