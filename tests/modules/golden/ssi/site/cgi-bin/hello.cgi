#!/bin/sh
printf "Content-Type: text/plain\r\n\r\nscript ran %s" "$QUERY_STRING"
