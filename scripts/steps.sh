# Sourced by the set-up scripts: one short line per step for whoever runs
# them; each step's own output goes to a log, whose end is shown, with its
# name, when the step fails.
mkdir -p build
log=${TESSIVO_LOG:-$PWD/build/setup.log}

# step "what it does…" command args...
step() {
  local what=$1
  shift
  echo "$what"
  if ! "$@" >>"$log" 2>&1; then
    echo "failed: ${what%…}; its output is in $log, which ends with:" >&2
    tail -n 25 "$log" >&2
    exit 1
  fi
}

# need "what" package...: installs those not installed yet, as root or
# through sudo, as one step.
need() {
  local what=$1 p missing=()
  shift
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  step "$what (${#missing[@]})…" installPackages "${missing[@]}"
}

installPackages() {
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  # Another apt at work (an update, a second set-up) is waited for.
  DEBIAN_FRONTEND=noninteractive DEBCONF_NOWARNINGS=yes $sudo apt-get install -y -qq \
    -o DPkg::Lock::Timeout=600 --no-install-recommends "$@"
}
