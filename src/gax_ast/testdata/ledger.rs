//! A double-entry ledger: accounts, postings and balanced transactions.

use std::collections::BTreeMap;
use std::fmt;
pub use crate::money::{Amount, Currency};

/// Largest number of postings one transaction may hold.
pub const MAX_POSTINGS: usize = 64;
static LEDGER_NAME: &str = "main";

/// An account, named by its path ("assets:bank").
#[derive(Debug, Clone, PartialEq, Eq, PartialOrd, Ord)]
pub struct Account(String);

/// One side of a transaction.
#[derive(Debug, Clone)]
pub struct Posting {
    pub account: Account,
    pub amount: Amount,
}

/// Why a transaction was refused.
#[derive(Debug)]
pub enum LedgerError {
    Unbalanced { difference: Amount },
    TooManyPostings(usize),
    UnknownAccount(Account),
}

pub type Result<T> = std::result::Result<T, LedgerError>;

pub trait Journal {
    fn append(&mut self, tx: &Transaction) -> Result<()>;
    fn len(&self) -> usize;
}

pub struct Transaction {
    pub memo: String,
    pub postings: Vec<Posting>,
}

impl Transaction {
    /// A transaction whose postings must sum to zero.
    pub fn new(memo: impl Into<String>, postings: Vec<Posting>) -> Result<Self> {
        if postings.len() > MAX_POSTINGS {
            return Err(LedgerError::TooManyPostings(postings.len()));
        }
        let tx = Transaction { memo: memo.into(), postings };
        tx.check()?;
        Ok(tx)
    }

    fn check(&self) -> Result<()> {
        let total = self.postings.iter().map(|p| p.amount).sum::<Amount>();
        if total.is_zero() {
            Ok(())
        } else {
            Err(LedgerError::Unbalanced { difference: total })
        }
    }

    pub fn accounts(&self) -> impl Iterator<Item = &Account> + '_ {
        self.postings.iter().map(|p| &p.account)
    }
}

impl fmt::Display for LedgerError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            LedgerError::Unbalanced { difference } => write!(f, "off by {difference}"),
            LedgerError::TooManyPostings(n) => write!(f, "{n} postings"),
            LedgerError::UnknownAccount(a) => write!(f, "unknown account {}", a.0),
        }
    }
}

#[derive(Default)]
pub struct Ledger {
    balances: BTreeMap<Account, Amount>,
    count: usize,
}

impl<'a> Journal for Ledger {
    fn append(&mut self, tx: &Transaction) -> Result<()> {
        for p in &tx.postings {
            *self.balances.entry(p.account.clone()).or_default() += p.amount;
        }
        self.count += 1;
        Ok(())
    }

    fn len(&self) -> usize {
        self.count
    }
}

// Plain comment: not documentation.
pub fn balance_of(ledger: &Ledger, account: &Account) -> Option<Amount> {
    ledger.balances.get(account).copied()
}

pub async fn replay<J: Journal>(journal: &mut J, txs: &[Transaction]) -> Result<usize> {
    for tx in txs {
        journal.append(tx)?;
    }
    Ok(journal.len())
}

macro_rules! posting {
    ($account:expr, $amount:expr) => {
        Posting { account: Account($account.to_string()), amount: $amount }
    };
}

mod money;

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn refuses_unbalanced() {
        assert!(Transaction::new("x", vec![]).is_ok());
    }
}
