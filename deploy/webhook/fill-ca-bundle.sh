#!/usr/bin/env bash
# Prints the webhook configurations with their caBundle filled in from a PEM file: the CA (or the
# self-signed certificate) that the webhook's serving certificate chains to.
#
# usage: fill-ca-bundle.sh CA_PEM_FILE [TEMPLATE]
#   TEMPLATE defaults to webhook-configurations.yaml.tmpl beside this script.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 CA_PEM_FILE [TEMPLATE]" >&2
  exit 2
fi
ca=$1
template=${2:-$(dirname "$0")/webhook-configurations.yaml.tmpl}
if ! grep -q -- '-----BEGIN CERTIFICATE-----' "$ca"; then
  echo "$0: $ca holds no PEM certificate" >&2
  exit 1
fi
# Base64 has no "|" in its alphabet, so it cannot break the substitution.
bundle=$(base64 -w0 <"$ca")
sed "s|@CA_BUNDLE@|$bundle|g" "$template"
