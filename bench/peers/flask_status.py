"""Reference peer for the server benchmark: the same /api/status answer from Flask."""
import sys

from flask import Flask, jsonify

app = Flask(__name__)


@app.route("/api/status")
def status():
    return jsonify({"status": "online", "version": "1.0.0"})


if __name__ == "__main__":
    app.run(host="127.0.0.1", port=int(sys.argv[1]), debug=False, threaded=True)
