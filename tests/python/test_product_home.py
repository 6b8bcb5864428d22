"""The product home reached through symbolic links: the configured root (GAX_HOME, or HOME with
".gax") is resolved once, so the stateful entries work under it; a link inside the product's own
tree is still refused."""
import json
import os

import gax_runtime
import pytest


def interval_task(name):
    return json.dumps({"name": name, "program": "/bin/true", "cadence": {"interval_secs": 300}, "durable": False})


@pytest.fixture
def linked_layout(tmp_path):
    """disk/users/u/gax is the real home; "home" links to disk/users and "gax-link" to the home."""
    real_home = tmp_path / "disk" / "users" / "u" / "gax"
    real_home.mkdir(parents=True)
    os.chmod(real_home, 0o700)
    (tmp_path / "home").symlink_to(tmp_path / "disk" / "users")
    (tmp_path / "gax-link").symlink_to(real_home)
    return tmp_path, real_home


@pytest.mark.parametrize("configured", ["gax-link", "home/u/gax"])
def test_stateful_entries_work_under_a_linked_gax_home(linked_layout, monkeypatch, configured):
    base, real_home = linked_layout
    monkeypatch.setenv("GAX_HOME", str(base / configured))
    out = json.loads(gax_runtime.schedule_task(interval_task("linked")))
    assert (out["backend"], out["durable"]) == ("daemon", False)
    assert os.path.exists(real_home / "tasks" / f"{out['id']}.json")
    listed = json.loads(gax_runtime.list_scheduled_tasks())
    assert [t["id"] for t in listed] == [out["id"]]
    second = json.loads(gax_runtime.schedule_task(interval_task("again")))
    assert sorted(t["id"] for t in json.loads(gax_runtime.list_scheduled_tasks())) == sorted([out["id"], second["id"]])


def test_a_workflow_dedup_store_under_a_home_reached_through_a_linked_home_folder(linked_layout, monkeypatch):
    base, _ = linked_layout
    monkeypatch.delenv("GAX_HOME", raising=False)
    monkeypatch.setenv("HOME", str(base / "home" / "u"))  # the product home is <HOME>/.gax
    gax_runtime.register_agent_runner(lambda spec_json, task: json.dumps(
        {"name": json.loads(spec_json)["name"], "answer": task, "turns": 1, "tool_calls": 0, "duration_ms": 1}))
    spec = {"id": "auto", "name": "Auto", "dedup_store": "feed", "hash_fields": ["id"],
            "poll": {"id": "poll", "actions": [{"type": "state_write",
                                                "parameters": {"key": "items", "value": [{"id": 1}, {"id": 1}]}}]},
            "worker": {"pattern": "pipeline", "task": "handle {{item}}",
                       "agents": [{"name": "w", "system_prompt": "", "tools": [], "max_turns": 1, "metadata": {}}]}}
    r = json.loads(gax_runtime.run_workflow(gax_runtime.build_automation_workflow(json.dumps(spec))))
    assert r["status"] == "completed", r
    assert r["final_state"]["foreach.process.count"] == 1
    # The seen-set lives in the real folder the link leads to.
    assert os.listdir(base / "disk" / "users" / "u" / ".gax" / "workflow-dedup")


def test_a_link_inside_the_product_tree_is_still_refused(linked_layout, monkeypatch):
    base, real_home = linked_layout
    elsewhere = base / "elsewhere"
    elsewhere.mkdir()
    (real_home / "tasks").symlink_to(elsewhere)
    monkeypatch.setenv("GAX_HOME", str(base / "gax-link"))
    with pytest.raises(RuntimeError):
        gax_runtime.schedule_task(interval_task("through-a-link"))
    assert os.listdir(elsewhere) == []
