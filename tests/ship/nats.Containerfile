# A stand-in for the upstream NATS image where no registry is reachable: Debian's nats-server on
# the locally made debian:bookworm-slim, started the same way (the server is the entry point, so
# a compose file's `command` gives only its arguments).
FROM debian:bookworm-slim
RUN apt-get update \
 && apt-get install -y --no-install-recommends nats-server \
 && rm -rf /var/lib/apt/lists/* /var/cache/apt/* /var/log/apt /var/log/dpkg.log
EXPOSE 4222
USER nobody
ENTRYPOINT ["/usr/sbin/nats-server"]
CMD ["-p", "4222"]
