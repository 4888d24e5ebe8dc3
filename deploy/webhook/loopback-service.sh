#!/usr/bin/env bash
# Prints the webhook's Service ("quarvel-webhook" in namespace "quarvel", port 443) with Endpoints whose one
# address is a webhook process on this machine's loopback, for a cluster that runs the webhook outside any pod
# (kubesim): the configurations' service reference then leads to that process. No controller keeps these
# Endpoints; whoever starts the webhook applies them.
#
# usage: loopback-service.sh PORT
set -euo pipefail

if [ $# -ne 1 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 PORT" >&2
  exit 2
fi
cat <<YAML
apiVersion: v1
kind: Service
metadata: {name: quarvel-webhook, namespace: quarvel}
spec:
  ports: [{name: webhook, port: 443, targetPort: $1}]
---
apiVersion: v1
kind: Endpoints
metadata: {name: quarvel-webhook, namespace: quarvel}
subsets:
- addresses: [{ip: 127.0.0.1}]
  ports: [{name: webhook, port: $1}]
YAML
