"""Checks a set of Home Assistant MQTT discovery configurations the way
Home Assistant would take them: each topic's form, each payload against the
JSON schema (discovery_schema.json, from Home Assistant's documented rules),
and across the set: unique ids unique within a platform (Home Assistant's
entity registry keys them by platform), default entity ids unique and of
their own platform, one device, command topics distinct, and every value
template of the state topic pointing at a value the state message holds (a
state key mapped to its name must give one of the options).

  check_discovery.py --schema S --configs C [--state STATE --state-topic T]
                     [--prefix P]

C is a JSON object of topic -> payload text as received (retained); an empty
payload (a removed entity) is skipped. STATE is one state message, published
on T. Prints "ok ..." and exits 0, or one line per problem and exits 1.
"""

import argparse
import json
import re
import sys

import jsonschema

COMPONENTS = ("sensor", "number", "select", "button")
TEMPLATE = re.compile(r"^\{\{ value_json\.([a-z0-9_]+) \}\}$")
# A state key shown by its name: {{ {"key": "Name", ...}.get(value_json.KEY) }}
MAPPED = re.compile(r"^\{\{ (\{.*\})\.get\(value_json\.([a-z0-9_]+)\) \}\}$")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--schema", required=True)
    ap.add_argument("--configs", required=True)
    ap.add_argument("--state")
    ap.add_argument("--state-topic")
    ap.add_argument("--prefix", default="homeassistant")
    args = ap.parse_args()
    with open(args.schema) as f:
        schema = json.load(f)
    with open(args.configs) as f:
        configs = json.load(f)
    state = None
    if args.state:
        with open(args.state) as f:
            state = json.load(f)

    problems = []
    topic_form = re.compile(r"^%s/(%s)/([A-Za-z0-9_-]+)/([A-Za-z0-9_-]+)/config$"
                            % (re.escape(args.prefix), "|".join(COMPONENTS)))
    unique_ids = {}
    entity_ids = {}
    devices = set()
    commands = {}
    counts = {c: 0 for c in COMPONENTS}
    for topic, text in sorted(configs.items()):
        if text == "":
            continue
        m = topic_form.match(topic)
        if not m:
            problems.append("%s: not a discovery topic of a known component" % topic)
            continue
        component = m.group(1)
        counts[component] += 1
        try:
            payload = json.loads(text)
        except ValueError as e:
            problems.append("%s: not JSON: %s" % (topic, e))
            continue
        validator = jsonschema.Draft7Validator(
            dict(schema, **{"$ref": "#/definitions/" + component}))
        for err in validator.iter_errors(payload):
            where = "/".join(str(p) for p in err.absolute_path) or "(payload)"
            problems.append("%s: %s: %s" % (topic, where, err.message))
        if not isinstance(payload, dict):
            continue
        if state is not None and payload.get("state_topic") not in (None, args.state_topic):
            check_one(topic, component, payload, None, problems)
        else:
            check_one(topic, component, payload, state, problems)
        uid = (component, payload.get("unique_id"))
        if uid in unique_ids:
            problems.append("%s: unique_id %s also used by %s" % (topic, uid[1], unique_ids[uid]))
        elif uid[1]:
            unique_ids[uid] = topic
        eid = payload.get("default_entity_id")
        if eid is not None:
            if eid.split(".")[0] != component:
                problems.append("%s: default_entity_id %s is not a %s" % (topic, eid, component))
            if eid in entity_ids:
                problems.append("%s: default_entity_id %s also used by %s"
                                % (topic, eid, entity_ids[eid]))
            entity_ids[eid] = topic
        ident = json.dumps(payload.get("device", {}).get("identifiers"), sort_keys=True)
        devices.add(ident)
        cmd = payload.get("command_topic")
        if cmd:
            if cmd in commands:
                problems.append("%s: command topic %s also used by %s" % (topic, cmd, commands[cmd]))
            commands[cmd] = topic
    if len(devices) > 1:
        problems.append("the configurations name %d devices: %s" % (len(devices), sorted(devices)))
    if not unique_ids:
        problems.append("no configuration at all")
    for p in problems:
        print(p)
    if problems:
        return 1
    print("ok %d configurations: %s" % (len(unique_ids),
          ", ".join("%d %s" % (n, c) for c, n in counts.items())))
    return 0


def check_one(topic, component, payload, state, problems):
    if "availability_topic" not in payload and "availability" not in payload:
        problems.append("%s: no availability: the entity would show stale values" % topic)
    if component == "number":
        lo, hi = payload.get("min", 1), payload.get("max", 100)
        if not lo < hi:
            problems.append("%s: min %s not below max %s" % (topic, lo, hi))
    template = payload.get("value_template")
    if template is None or state is None:
        return
    m = TEMPLATE.match(template)
    mapped = MAPPED.match(template)
    if not m and not mapped:
        problems.append("%s: value template %r is neither {{ value_json.KEY }} nor a mapping"
                        % (topic, template))
        return
    key = m.group(1) if m else mapped.group(2)
    if key not in state:
        problems.append("%s: value template reads %s, which the state message lacks" % (topic, key))
        return
    value = state[key]
    if mapped:
        try:
            names = json.loads(mapped.group(1))
        except ValueError as e:
            problems.append("%s: the mapping of the value template is not JSON: %s" % (topic, e))
            return
        value = names.get(value)
        if value is None:
            problems.append("%s: state %r of %s has no name" % (topic, state[key], key))
            return
    options = payload.get("options")
    if options is not None and value not in options:
        problems.append("%s: state %r is not among the options" % (topic, value))
    if options is None and component in ("sensor", "number") and payload.get("device_class"):
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            problems.append("%s: %s is %r, not a number" % (topic, key, value))
    if component == "number" and isinstance(value, (int, float)):
        if not payload.get("min", value) <= value <= payload.get("max", value):
            problems.append("%s: %s = %s lies outside min..max" % (topic, key, value))


if __name__ == "__main__":
    sys.exit(main())
