# Sourced by scripts that need a throwaway ZooKeeper server on loopback.
# start_zookeeper DIR PORT: writes DIR/zoo.cfg, starts the server in the background (its data and
# log under DIR) and sets zk_pid. The server answers a few seconds later.
start_zookeeper() {
  local dir=$1 port=$2
  mkdir -p "$dir/data"
  cat >"$dir/zoo.cfg" <<CFG
tickTime=2000
dataDir=$dir/data
clientPort=$port
clientPortAddress=127.0.0.1
admin.enableServer=false
4lw.commands.whitelist=
CFG
  java -Xmx64m -XX:+UseSerialGC -XX:TieredStopAtLevel=1 -Dzookeeper.log.dir="$dir" \
    -cp /usr/share/java/zookeeper.jar:/usr/share/java/slf4j-simple.jar \
    org.apache.zookeeper.server.quorum.QuorumPeerMain "$dir/zoo.cfg" >"$dir/out.log" 2>&1 &
  zk_pid=$!
}
