#!/bin/sh
# The client finds its settings beside its real executable, whatever path started it.
exec /opt/talvik/update-client/talvik-update-client "$@"
