# The vostrel hub as a container image: compiled in a first stage, which also makes the Debian
# package; the runtime stage installs that package on a plain Debian base, so it holds the hub,
# the shared libraries the package depends on (found by dpkg-shlibdeps), CA certificates and the
# system user, and no compiler.
#
#   docker build -t vostrel -f Containerfile .
#   podman build --format docker -t vostrel -f Containerfile .
#
# (`--format docker` keeps the HEALTHCHECK: podman's default OCI format has no place for it.)
# The package alone: `--target build`, then /pkg/vostrel_<version>_amd64.deb in that stage.

FROM debian:bookworm-slim AS build
ARG DEBIAN_FRONTEND=noninteractive
# Parallel compile jobs (`--build-arg VOSTREL_JOBS=2`); every core when unset.
ARG VOSTREL_JOBS=
# dpkg-dev and file: cpack's package, with dependencies from dpkg-shlibdeps.
RUN apt-get update \
 && apt-get install -y --no-install-recommends g++ cmake ninja-build dpkg-dev file ccache \
      libboost1.81-dev libboost-url1.81-dev libssl-dev libnats-dev \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY . .
# The compiler cache survives between builds of the image (BuildKit and podman both keep it).
RUN --mount=type=cache,target=/root/.ccache \
    export CCACHE_DIR=/root/.ccache \
 && cmake -S . -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOSTREL_TESTS=OFF \
      -DVOSTREL_BENCH=OFF -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null \
 && cmake --build /build --target vostrel --parallel "${VOSTREL_JOBS:-$(nproc)}" \
 && /build/vostrel --version \
 && cd /build && cpack -G DEB -B /pkg >/dev/null && rm -rf /pkg/_CPack_Packages && ls /pkg

FROM debian:bookworm-slim
ARG DEBIAN_FRONTEND=noninteractive
COPY --from=build /pkg/ /tmp/pkg/
RUN apt-get update \
 && apt-get install -y --no-install-recommends ca-certificates /tmp/pkg/vostrel_*.deb \
 && rm -rf /tmp/pkg /var/lib/apt/lists/* /var/cache/apt/* /var/cache/debconf/*-old \
      /var/log/apt /var/log/dpkg.log

# Every interface inside the container (the default, localhost, could not be published). Every
# other setting comes from the environment as it does outside (`-e NAME=value`).
ENV HOST=0.0.0.0
EXPOSE 5111
USER vostrel:vostrel

# Ready while serving, 503 from the moment a shutdown begins. The image has no HTTP client, so
# bash asks over /dev/tcp (plain HTTP: with TLS_CERT_FILE set it is answered 400 and reads as
# unhealthy; override HEALTHCHECK for a TLS-serving container).
HEALTHCHECK --interval=10s --timeout=3s --start-period=5s --retries=3 \
  CMD ["/bin/bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/${PORT:-5111} && printf 'GET /ready HTTP/1.0\\r\\nHost: localhost\\r\\n\\r\\n' >&3 && read -r -t 2 _ code _ <&3 && [ \"$code\" = 200 ]"]

# The hub is PID 1 and handles SIGTERM itself (`docker stop`: peers are closed with 1001 and it
# exits 0); it starts no child processes, so there is nothing for an init to reap.
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/bin/vostrel"]
