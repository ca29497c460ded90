#!/bin/bash
# Runs inside a debian:bookworm-slim container (tests/ship/deb.sh): `install` with the network,
# then `use-and-purge` with none.
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
export DEBIAN_FRONTEND=noninteractive
case $1 in
  install)
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "$2" >/dev/null
    ;;
  use-and-purge)
    dpkg-query -W -f='${Status}\n' vostrel | grep -qx 'install ok installed' || fail "not installed"
    dpkg -L vostrel | sort >/tmp/files
    [[ $(vostrel --version) == "vostrel $2" ]] || fail "vostrel --version: $(vostrel --version)"
    getent passwd vostrel | grep -q ':/nonexistent:/usr/sbin/nologin$' ||
      fail "no system user vostrel without a shell: $(getent passwd vostrel)"
    [[ $(stat -c %a:%U /etc/default/vostrel) == 600:root ]] ||
      fail "/etc/default/vostrel is $(stat -c %a:%U /etc/default/vostrel)"
    dpkg-query -W -f='${Conffiles}\n' vostrel | grep -q '^ /etc/default/vostrel ' ||
      fail "/etc/default/vostrel is not a conffile"
    unit=/usr/lib/systemd/system/vostrel.service
    grep -qx 'ExecStart=/usr/bin/vostrel' $unit || fail "the unit does not start /usr/bin/vostrel"
    grep -qx 'EnvironmentFile=-/etc/default/vostrel' $unit || fail "the unit does not read the settings"
    grep -q '^License: Expat' /usr/share/doc/vostrel/copyright || fail "no MIT licence in copyright"
    wants=/etc/systemd/system/multi-user.target.wants/vostrel.service
    if [[ -x /usr/bin/deb-systemd-helper ]]; then
      [[ -L $wants ]] || fail "the unit was not enabled"
    fi

    # The installed hub as the service runs it: its settings file, its user.
    set -a; source /etc/default/vostrel; set +a
    PORT=5111 LOG_LEVEL=info setpriv --reuid=vostrel --regid=vostrel --clear-groups \
      /usr/bin/vostrel 2>/tmp/log &
    hub=$!
    ready=
    for _ in $(seq 100); do
      code=$(bash -c 'exec 3<>/dev/tcp/127.0.0.1/5111 && printf "GET /ready HTTP/1.0\r\n\r\n" >&3 &&
        read -r -t 5 _ code _ <&3 && echo "$code"' 2>/dev/null) || true
      [[ $code == 200 ]] && { ready=1; break; }
      sleep 0.1
    done
    [[ -n $ready ]] || fail "the installed hub never answered /ready 200: $(cat /tmp/log)"
    [[ $(stat -c %U /proc/$hub) == vostrel ]] || fail "the hub runs as $(stat -c %U /proc/$hub)"
    kill -TERM $hub
    status=0; wait $hub || status=$?
    [[ $status == 0 ]] || fail "exit status $status after SIGTERM: $(cat /tmp/log)"

    apt-get purge -y -qq vostrel >/dev/null
    # Purged: dpkg no longer knows the package (or knows it as not installed).
    st=$(dpkg-query -W -f='${Status}' vostrel 2>/dev/null || true)
    [[ -z $st || $st == *not-installed ]] || fail "still known to dpkg: $st"
    left=()
    while read -r f; do
      # Directories the package shares with the system stay; its own files and folder go.
      [[ -d $f && $f != /usr/share/doc/vostrel ]] && continue
      [[ -e $f || -L $f ]] && left+=("$f")
    done </tmp/files
    for f in /etc/default/vostrel "$wants" /var/lib/systemd/deb-systemd-helper-enabled/vostrel.service.dsh-also \
        /var/lib/systemd/deb-systemd-helper-masked/vostrel.service /etc/systemd/system/vostrel.service; do
      [[ -e $f || -L $f ]] && left+=("$f")
    done
    ((${#left[@]} == 0)) || fail "left after purge: ${left[*]}"
    # The system user stays, as Debian's practice is (see the package's postrm).
    getent passwd vostrel >/dev/null || fail "the system user went with the purge"
    echo "installed, ran, stopped with status 0, purged without leftovers; $(wc -l </tmp/files) paths"
    ;;
esac
