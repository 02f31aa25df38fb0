# bash completion for qxhost: its commands, their options, the values of
# --format, --level and --depth, and file names elsewhere.

_qxhost() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  local command="" word
  for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
    case $word in
      info | convert | check | help)
        command=$word
        break
        ;;
    esac
  done

  local common="--offset --max-pixels --max-input --module -h --help"
  case $prev in
    -f | --format)
      COMPREPLY=($(compgen -W "png ppm pam pgm pbm" -- "$cur"))
      return
      ;;
    --module)
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    -o | --output)
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    --out-dir)
      COMPREPLY=($(compgen -d -- "$cur"))
      return
      ;;
    -j | --jobs | --shard)
      return
      ;;
    --offset | --max-pixels | --max-input | --band | --threads)
      return
      ;;
    --level)
      COMPREPLY=($(compgen -W "0 1 2 3 4 5 6 7 8 9" -- "$cur"))
      return
      ;;
    --depth)
      COMPREPLY=($(compgen -W "8 16" -- "$cur"))
      return
      ;;
  esac

  case $command in
    "")
      COMPREPLY=($(compgen -W "info convert check help --help -h --version" -- "$cur"))
      ;;
    help)
      COMPREPLY=($(compgen -W "info convert check" -- "$cur"))
      ;;
    check)
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "--json --all -q --quiet -j --jobs --shard --follow --max-pixels --module -h --help" -- "$cur"))
      else
        COMPREPLY=($(compgen -f -- "$cur"))
      fi
      ;;
    info)
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "--json $common" -- "$cur"))
      else
        COMPREPLY=($(compgen -f -- "$cur"))
      fi
      ;;
    convert)
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "-o --output -f --format -n --no-clobber --band --partial --keep-profile --threads --level --depth --alpha-byte -q --quiet --debug --out-dir -j --jobs --shard --follow $common" -- "$cur"))
      else
        COMPREPLY=($(compgen -f -- "$cur"))
      fi
      ;;
  esac
}

complete -o filenames -F _qxhost qxhost
