defmodule Bank.Accounts do
  @moduledoc "Accounts and transfers."
  alias Bank.{Repo, Account}
  import Ecto.Query, only: [from: 2]
  require Logger
  use GenServer

  defstruct [:id, :balance]

  @doc "Opens an account."
  def open(id, balance \\ 0) do
    %__MODULE__{id: id, balance: balance}
  end

  def deposit(%__MODULE__{} = acc, amount) when amount > 0 do
    %{acc | balance: acc.balance + amount}
  end

  defp log_change(acc) do
    Logger.info("balance #{acc.balance}")
  end

  defmacro audit(do: block) do
    quote do: unquote(block)
  end

  defmodule Statement do
    def lines(acc), do: [acc.balance]
  end

  def handle_call(:get, _from, state), do: {:reply, state, state}
end

defprotocol Bank.Printable do
  def print(value)
end

defimpl Bank.Printable, for: Bank.Accounts do
  def print(acc), do: inspect(acc)
end
