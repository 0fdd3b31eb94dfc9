#!/usr/bin/env python3
# A database program in a few lines: the server runs it for every request to
# the handler "hello" and hands it the request's variables on standard input.
import html
import sys
from urllib.parse import parse_qs

variables = parse_qs("".join(line.rstrip("\r\n") for line in sys.stdin))
name = variables.get("name", ["world"])[0]

sys.stdout.write("700 WSK-START\r\n")
sys.stdout.write("Content-type: text/html; charset=UTF-8\r\n")
sys.stdout.write("\r\n")
sys.stdout.write(f"<html><body><h1>Hello, {html.escape(name)}!</h1></body></html>\r\n")
sys.stdout.write("800 WSK-COMPLETE\r\n")
