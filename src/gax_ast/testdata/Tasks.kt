package com.example.tasks

import kotlinx.coroutines.flow.Flow
import kotlinx.coroutines.flow.flow
import java.time.Instant as Time

/** Default number of retries. */
const val MAX_RETRIES = 3
val (first, second) = pair

/** A task that can be retried. */
data class Task(val id: Int, val title: String) {
    var attempts = 0
        private set

    fun retry(): Boolean {
        attempts += 1
        return attempts <= MAX_RETRIES
    }

    companion object {
        fun empty() = Task(0, "")
    }
}

interface Repository {
    fun find(id: Int): Task?
    fun all(): Flow<Task>
}

object InMemory : Repository {
    private val tasks = mutableMapOf<Int, Task>()

    override fun find(id: Int): Task? = tasks[id]

    override fun all(): Flow<Task> = flow {
        tasks.values.forEach { emit(it) }
    }

    class Index {
        fun rebuild() {}
    }
}

enum class Priority {
    LOW,
    HIGH;

    fun bump(): Priority = HIGH
}

fun interface Handler {
    fun handle(task: Task)
}

suspend fun run(repo: Repository, handler: Handler) {
    repo.all().collect { handler.handle(it) }
}

typealias TaskList = List<Task>
