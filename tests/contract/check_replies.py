#!/usr/bin/env python3
"""Checks recorded exchanges with the service against docs/openapi.yaml.

Usage: check_replies.py OPENAPI_YAML EXCHANGES_JSON

EXCHANGES_JSON is a list of objects {method, path, params: [names sent], status, content_type,
headers: {name: value}, body}. For each exchange the reply must be one the description gives for
that route, method and status: a listed status, a listed media type, every listed header present,
and a JSON body valid under the reply schema (JSON Schema 2020-12, python3-jsonschema). An envelope's
Code and Msg must form one of the route's x-outcomes. Every parameter name sent must be described
for the route (a query parameter, a form field, or the token of a security scheme). A path that is
not described itself belongs to the longest described path ending in "/" that begins it (a route
that serves a tree of files).

Prints one JSON object {"failures": [{"index": i, "error": text}, ...]} and exits 0; exits 2
when the description itself cannot be read.
"""
import json
import sys

import jsonschema
import yaml


def load_yaml(path):
    loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
    with open(path, encoding="utf-8") as f:
        return yaml.load(f, Loader=loader)


def resolve(doc, node):
    """Follows a local $ref of the description (responses, parameters)."""
    while isinstance(node, dict) and "$ref" in node and node["$ref"].startswith("#/"):
        at = doc
        for part in node["$ref"][2:].split("/"):
            at = at[part.replace("~1", "/").replace("~0", "~")]
        node = at
    return node


def media_type(value):
    return value.split(";")[0].strip().lower()


class Checker:
    def __init__(self, doc):
        self.doc = doc
        self.validators = {}

    def validator(self, schema):
        # The schema keeps its local references to #/components/...: the description's components
        # ride along at the root of the schema that is checked.
        key = json.dumps(schema, sort_keys=True)
        v = self.validators.get(key)
        if v is None:
            root = {"allOf": [schema], "components": self.doc.get("components", {})}
            cls = jsonschema.Draft202012Validator
            cls.check_schema(root)
            v = cls(root)
            self.validators[key] = v
        return v

    def described_names(self, item, op):
        names = set()
        for p in list(item.get("parameters", [])) + list(op.get("parameters", [])):
            names.add(resolve(self.doc, p)["name"])
        body = op.get("requestBody")
        if body:
            for content in resolve(self.doc, body).get("content", {}).values():
                schema = resolve(self.doc, content.get("schema", {}))
                names.update(schema.get("properties", {}).keys())
        schemes = self.doc.get("components", {}).get("securitySchemes", {})
        for req in op.get("security", self.doc.get("security", [])):
            for scheme in req:
                names.add(schemes[scheme]["name"])
        return names

    def check(self, ex):
        errors = []
        item = self.doc["paths"].get(ex["path"])
        if item is None:
            trees = [p for p in self.doc["paths"] if p.endswith("/") and ex["path"].startswith(p)]
            if trees:
                item = self.doc["paths"][max(trees, key=len)]
        if item is None:
            return ["path not described"]
        op = item.get(ex["method"].lower())
        if op is None:
            return ["method %s not described" % ex["method"]]

        unknown = sorted(set(ex.get("params", [])) - self.described_names(item, op))
        if unknown:
            errors.append("parameters not described: " + ", ".join(unknown))

        responses = op.get("responses", {})
        status = str(ex["status"])
        reply = responses.get(status, responses.get(status[0] + "XX", responses.get("default")))
        if reply is None:
            return errors + ["status %s not described (described: %s)" % (status, ", ".join(responses))]
        reply = resolve(self.doc, reply)

        headers = {k.lower(): v for k, v in ex.get("headers", {}).items()}
        for name, h in reply.get("headers", {}).items():
            if name.lower() not in headers:
                errors.append("header %s missing" % name)
            elif resolve(self.doc, h).get("schema", {}).get("type") == "integer" and not headers[name.lower()].isdigit():
                errors.append("header %s is not an integer: %r" % (name, headers[name.lower()]))

        content = reply.get("content", {})
        if not content:
            return errors
        mt = media_type(ex.get("content_type", ""))
        if mt not in content:
            return errors + ["media type %r not described (described: %s)" % (mt, ", ".join(content))]
        schema = content[mt].get("schema")
        if mt == "application/json" or mt.endswith("+json"):
            try:
                body = json.loads(ex["body"])
            except ValueError as e:
                return errors + ["body is not JSON: %s" % e]
        else:
            body = ex["body"]
        if schema is not None:
            for e in sorted(self.validator(schema).iter_errors(body), key=lambda e: list(e.absolute_path)):
                where = "/".join(str(p) for p in e.absolute_path) or "(body)"
                errors.append("%s: %s" % (where, e.message))

        outcomes = op.get("x-outcomes")
        if outcomes is not None and isinstance(body, dict):
            pair = (body.get("Code"), body.get("Msg"))
            if pair not in {(o.get("Code"), o.get("Msg")) for o in outcomes}:
                errors.append("outcome Code %s Msg %r not among the route's x-outcomes" % pair)
        return errors


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        doc = load_yaml(sys.argv[1])
    except Exception as e:  # noqa: BLE001 - any failure to read the description is reported alike
        print("cannot read %s: %s" % (sys.argv[1], e), file=sys.stderr)
        return 2
    with open(sys.argv[2], encoding="utf-8") as f:
        exchanges = json.load(f)
    checker = Checker(doc)
    failures = []
    for i, ex in enumerate(exchanges):
        for err in checker.check(ex):
            failures.append({"index": i, "error": err})
    json.dump({"failures": failures}, sys.stdout, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
