#!/usr/bin/env bash
# Installs the Debian packages that building, testing, running and packaging Korvalo need, and the
# Turkish locale that the tests run the window and the logins under. A second run installs nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libgl-dev fonts-dejavu-core
  libicu-dev unixodbc unixodbc-dev tdsodbc freetds-bin
  libmariadb-dev mariadb-server mariadb-client openssl libssl-dev
  libcurl4-openssl-dev python3-aiosmtpd
  libgtest-dev libbenchmark-dev
  xvfb xauth imagemagick xdotool
  dpkg-dev file librsvg2-bin lintian desktop-file-utils appstream
  locales
)

# A Turkish desktop's locale: the window's toolkit takes it on, and with it the C library's
# Turkish letter case and decimal comma. Made from the locales package's sources when missing.
turkish_locale() {
  locale -a 2>/dev/null | grep -qiE '^tr_TR\.utf-?8$' && return 0
  if [ "$(id -u)" -ne 0 ]; then
    # Only the tests under a Turkish locale need it, and they say so and skip: nothing else waits.
    echo "The tr_TR.UTF-8 locale is missing; run this as root to make it (the Turkish-locale tests skip without it)." >&2
    return 0
  fi
  echo "Making the tr_TR.UTF-8 locale"
  localedef -i tr_TR -f UTF-8 tr_TR.UTF-8
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  turkish_locale
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${missing[*]}; run this as root (or install them first)." >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# The packaged MariaDB service must not start; the tests run servers of their own.
policy=/usr/sbin/policy-rc.d
created_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod +x "$policy"
  created_policy=1
fi
apt-get install -y -qq --no-install-recommends "${missing[@]}" < /dev/null
[ "$created_policy" -eq 1 ] && rm -f "$policy"
turkish_locale
exit 0
