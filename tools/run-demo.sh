#!/usr/bin/env bash
# Starts a demo backend and brondell in front of it, in the foreground.
echo "brondell: the proxy is not built yet; 'make run' will start it once start-up lands."
