# Shared by the shipping checks (sourced): podman as these checks run it, and Debian base
# images made locally, since no registry is reachable from the build machines.

# crun's cgroup handling and raising limits are refused inside the build machines' sandbox:
# runc, and limits given outright.
PODMAN=(podman --runtime runc)
LIMITS=(--ulimit nofile=4096:4096 --ulimit nproc=4096:4096)

fail() { echo "FAIL: $*" >&2; exit 1; }

# The Debian mirror this machine's apt uses (deb822 .sources or one-line .list files).
debian_mirror() {
  local uri
  uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources \
      2>/dev/null | grep -v '^\s*#' | grep -oE 'https?://[^ ]+' | grep -v -- '-security' | head -1)
  echo "${uri:-http://deb.debian.org/debian}"
}

# Makes docker.io/library/debian:SUITE-slim (what `FROM debian:SUITE-slim` names) from a minimal
# Debian SUITE built by mmdebstrap, unless the image is there already. Like Docker Hub's slim
# images, dpkg leaves out documentation but the copyright files, manual pages and translations,
# then and in every later installation.
base_image() {  # SUITE
  local suite=$1 name=docker.io/library/debian:$1-slim
  if "${PODMAN[@]}" image exists "$name"; then return 0; fi
  local tar
  tar=$(mktemp --suffix=.tar)
  echo "making $name with mmdebstrap from $(debian_mirror) (at ${SECONDS}s)"
  local slim=() p
  for p in doc man info groff lintian/overrides linda locale; do
    slim+=(--dpkgopt="path-exclude=/usr/share/$p/*")
  done
  slim+=(--dpkgopt='path-include=/usr/share/doc/*/copyright')
  nice mmdebstrap --quiet --variant=minbase --format=tar "${slim[@]}" "$suite" "$tar" \
    "$(debian_mirror)" ||
    { rm -f "$tar"; fail "mmdebstrap $suite"; }
  "${PODMAN[@]}" import --change 'CMD ["bash"]' "$tar" "$name" >/dev/null ||
    { rm -f "$tar"; fail "podman import $name"; }
  rm -f "$tar"
}

# Builds the hub's image IMAGE from the Containerfile (Docker format, which keeps the health
# check), on the locally made debian:bookworm-slim; --network host lets apt in the build reach
# the mirror this machine uses. VOSTREL_JOBS compile jobs (2 by default).
hub_image() {  # IMAGE
  base_image bookworm
  echo "building $1 (at ${SECONDS}s)"
  nice "${PODMAN[@]}" build "${LIMITS[@]}" --network host --pull=never --format docker \
    --build-arg VOSTREL_JOBS="${VOSTREL_JOBS:-2}" -t "$1" -f Containerfile . >/dev/null ||
    fail "podman build $1"
  echo "built (at ${SECONDS}s): $("${PODMAN[@]}" image inspect --format '{{.Size}}' "$1") bytes"
}

# Whether the relay check (pid $1, writing to file $2) says "relayed" within 30 s; it stops
# waiting once the check has ended.
relayed() {
  local client=$1 out=$2
  for _ in $(seq 300); do
    grep -q relayed "$out" && return 0
    kill -0 "$client" 2>/dev/null || break
    sleep 0.1
  done
  grep -q relayed "$out"
}
