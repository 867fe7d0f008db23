# bash completion for ovlpack and ovlunpack. Installed as
# share/bash-completion/completions/ovlpack and .../ovlunpack (one file,
# loaded by either name); or source it from ~/.bashrc.
#
# The options are read from the program's own --help, so they are always
# the ones it knows. Options go before the carrier: once the carrier is on
# the line, ovlpack completes paths (files and directories) and ovlunpack
# the target directory. The carrier completes to .exe and .dll files (and
# directories on the way to them).

# Whether the option $2 takes a value, after the --help text $1 ("  -j N",
# "  --codepage N": a placeholder in capitals follows the name).
_ovl_takes_value() {
  [[ $1 == *$'\n  '"$2 "[A-Z]* ]]
}

_ovl_complete() {
  local program=$1 cur=${COMP_WORDS[COMP_CWORD]}
  local help
  help=$'\n'$("$program" --help 2>/dev/null)

  # Where the options end: the first word that does not begin with "-" (or
  # is "-" alone), or the word after "--"; option values are skipped.
  local i=1 carrier=0 word k letter valueFor=""
  while ((i < COMP_CWORD)); do
    word=${COMP_WORDS[i]}
    if [[ $word == -- ]]; then
      carrier=$((i + 1))
      break
    elif [[ $word != -?* ]]; then
      carrier=$i
      break
    elif [[ $word == --* ]]; then
      if [[ $word != *=* ]] && _ovl_takes_value "$help" "$word"; then
        ((i + 1 == COMP_CWORD)) && valueFor=$word
        ((i++))
      fi
    else
      # A cluster (-qj4): a letter that takes a value takes the rest of the
      # word, or the next word when it is the last letter.
      for ((k = 1; k < ${#word}; k++)); do
        letter=-${word:k:1}
        if _ovl_takes_value "$help" "$letter"; then
          if ((k == ${#word} - 1)); then
            ((i + 1 == COMP_CWORD)) && valueFor=$letter
            ((i++))
          fi
          break
        fi
      done
    fi
    ((i++))
  done

  if [[ -n $valueFor ]]; then
    # The value of the option before.
    if [[ $valueFor == --codepage ]]; then
      mapfile -t COMPREPLY < <(compgen -W "437 850 852 866 874 932 936 949 950 1250 1251 1252 1253 1254 1255 1256 1257 1258 65001 utf-8" -- "$cur")
    else
      COMPREPLY=()
    fi
    return
  fi
  if ((carrier == 0)) && [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(sed -n 's/^  \(-[^ ]*\).*/\1/p' <<<"$help")" -- "$cur")
    return
  fi
  compopt -o filenames 2>/dev/null
  if ((carrier == 0 || COMP_CWORD == carrier)); then
    # The carrier: Windows programs and DLLs, in any letter case.
    mapfile -t COMPREPLY < <(
      compgen -d -- "$cur"
      compgen -f -X '!*.[eE][xX][eE]' -- "$cur"
      compgen -f -X '!*.[dD][lL][lL]' -- "$cur"
    )
  elif [[ ${program##*/} == ovlunpack ]]; then
    mapfile -t COMPREPLY < <(compgen -d -- "$cur")
  else
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  fi
}

complete -F _ovl_complete ovlpack ovlunpack
