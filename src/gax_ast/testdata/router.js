import { EventEmitter } from "node:events";
import path from "node:path";
const fs = require("node:fs");

/** Largest body a route accepts. */
const MAX_BODY = 1 << 20;
const DEFAULT_METHODS = ["GET", "HEAD"], cache = new Map();
let requests = 0;

/** Matches paths like /users/:id. */
class Route {
  constructor(pattern, handler) {
    this.pattern = pattern;
    this.handler = handler;
    this.keys = [];
  }

  /** Whether the path matches, filling params. */
  match(pathname, params) {
    const a = this.pattern.split("/");
    const b = pathname.split("/");
    if (a.length !== b.length) return false;
    return a.every((part, i) => {
      if (part.startsWith(":")) {
        params[part.slice(1)] = b[i];
        return true;
      }
      return part === b[i];
    });
  }

  static from(spec) {
    return new Route(spec.pattern, spec.handler);
  }
}

export class Router extends EventEmitter {
  routes = [];

  add(pattern, handler) {
    this.routes.push(new Route(pattern, handler));
    return this;
  }

  async handle(req, res) {
    requests += 1;
    const params = {};
    for (const r of this.routes) {
      if (r.match(req.url, params)) return r.handler(req, res, params);
    }
    res.statusCode = 404;
    res.end();
  }

  get size() {
    return this.routes.length;
  }
}

export function serveStatic(root) {
  return (req, res) => {
    const file = path.join(root, req.url);
    fs.createReadStream(file).pipe(res);
  };
}

function* walk(routes) {
  for (const r of routes) yield r;
}

const json = (res, value) => {
  res.setHeader("content-type", "application/json");
  res.end(JSON.stringify(value));
};

const notFound = function (req, res) {
  res.statusCode = 404;
  res.end();
};

var legacyHandler = function () {};
module.exports = { Router, json };
